// The settings being edited, shared by the centre's frame and its category pages: one draft, its
// dirty check and saving, and the item being flashed.
import { computed, inject, provide, ref, watch, type InjectionKey } from 'vue';
import { useBridge } from '../../bridge';
import { errorText, invoke } from '../../bridge/methods';
import type { Settings } from '../../bridge/records';
import { useSettings } from '../../stores/settings';
import { useNotifications } from '../../stores/notifications';
import { parseRules, rulesText, type HighlightRule } from '../terminal/highlight';
import { changedFields, clampNumber, normalizeSettings, type NumberKey } from './catalog';

function createDraft() {
  const bridge = useBridge();
  const prefs = useSettings();
  const toast = useNotifications().toast;

  /** The settings the draft started from, and the draft itself. */
  const base = ref<Settings>(normalizeSettings({ ...prefs.settings }));
  base.value.highlightRules = rulesText(parseRules(base.value.highlightRules));
  const draft = ref<Settings>({ ...base.value });
  const changed = computed(() => changedFields(base.value, normalizeSettings(draft.value)));
  const dirty = computed(() => Object.keys(changed.value).length > 0);
  const saving = ref(false);
  /** The setting key shown highlighted, or ''. */
  const flashing = ref('');
  // The rules as edited, kept here so that an added rule without a pattern yet outlives a change of page.
  const rules = ref<HighlightRule[]>(parseRules(base.value.highlightRules));
  watch(
    rules,
    (list) => {
      draft.value.highlightRules = rulesText(list);
    },
    { deep: true },
  );

  function reset(from: Settings): void {
    // The rules as this page writes them, so that stored text with another key order is no change.
    base.value = normalizeSettings({ ...from, highlightRules: rulesText(parseRules(from.highlightRules)) });
    draft.value = { ...base.value };
    rules.value = parseRules(base.value.highlightRules);
  }

  /** Writes `patch` over what the back end holds now, so that other windows' changes stay. */
  async function write(patch: Partial<Settings>): Promise<void> {
    const fresh = { ...prefs.settings, ...(await invoke(bridge, 'GetSettings')) };
    await prefs.save(normalizeSettings({ ...fresh, ...patch }));
  }

  async function save(): Promise<void> {
    if (saving.value) return;
    saving.value = true;
    const patch = changed.value;
    try {
      await write(patch);
      reset(prefs.settings);
      toast('设置已保存', 'success');
    } catch (err) {
      toast(`保存设置失败：${errorText(err)}`, 'error');
    } finally {
      saving.value = false;
    }
  }

  /** A change that takes effect at once: saved alone, and kept in the draft and its base. */
  async function saveNow(patch: Partial<Settings>): Promise<boolean> {
    try {
      await write(patch);
    } catch (err) {
      toast(`保存设置失败：${errorText(err)}`, 'error');
      return false;
    }
    base.value = { ...base.value, ...patch };
    draft.value = { ...draft.value, ...patch };
    return true;
  }

  function revert(): void {
    reset(prefs.settings);
  }

  function setNumber(key: NumberKey, text: string): void {
    (draft.value[key] as number) = clampNumber(key, text);
  }

  return { base, draft, rules, changed, dirty, saving, flashing, reset, save, saveNow, revert, setNumber };
}

export type SettingsDraft = ReturnType<typeof createDraft>;

const draftKey: InjectionKey<SettingsDraft> = Symbol('settings draft');

/** Made once by the centre's frame for the pages inside it. */
export function provideSettingsDraft(): SettingsDraft {
  const d = createDraft();
  provide(draftKey, d);
  return d;
}

export function useSettingsDraft(): SettingsDraft {
  const d = inject(draftKey);
  if (!d) throw new Error('a settings page outside the settings centre');
  return d;
}
