// The emulator of one terminal pane: its set-up with addons, options from the settings, the
// renderer choice, fitting to its box, and its disposal.
import { FitAddon } from '@xterm/addon-fit';
import { SearchAddon } from '@xterm/addon-search';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { WebglAddon } from '@xterm/addon-webgl';
import { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { ref, shallowRef, watch, type Ref } from 'vue';
import type { Settings } from '../../bridge/records';
import { themeFor } from './schemes';

/** Mounted terminal panes: GPU contexts are scarce, so beyond six the DOM renderer draws. */
const openPanes = ref(0);

export interface XtermHooks {
  /** The emulator's size changed after a fit. */
  resized: (cols: number, rows: number) => void;
  openLink: (uri: string) => void;
}

export function useXterm(settings: Readonly<Ref<Settings>>, overwrite: Readonly<Ref<boolean>>, hooks: XtermHooks) {
  let term: Terminal | null = null;
  let box: HTMLElement | null = null;
  let fit: FitAddon | null = null;
  let webgl: WebglAddon | null = null;
  let resizeObserver: ResizeObserver | null = null;
  let fitTimer: ReturnType<typeof setTimeout> | null = null;
  let lastFitAt = 0;
  const search = shallowRef<SearchAddon | null>(null);

  function scrollbackLines(): number {
    const n = settings.value.scrollback || 10000;
    return Math.min(Math.max(n, 100), 100000);
  }

  function rendererWanted(): 'webgl' | 'dom' {
    const forced = settings.value.termRenderer;
    if (forced === 'webgl' || forced === 'dom') return forced;
    return openPanes.value <= 6 ? 'webgl' : 'dom';
  }

  function applyRenderer(): void {
    if (!term) return;
    const want = rendererWanted();
    if (want === 'webgl' && !webgl) {
      try {
        const addon = new WebglAddon();
        addon.onContextLoss(() => {
          addon.dispose();
          if (webgl === addon) webgl = null;
        });
        term.loadAddon(addon);
        webgl = addon;
      } catch {
        webgl = null;
      }
    } else if (want === 'dom' && webgl) {
      webgl.dispose();
      webgl = null;
    }
  }

  function applyOptions(): void {
    if (!term) return;
    const s = settings.value;
    term.options.theme = themeFor(s.colorScheme, s.customTheme);
    term.options.fontFamily = s.fontFamily;
    term.options.fontSize = s.fontSize || 14;
    term.options.lineHeight = s.lineHeight > 0 ? s.lineHeight : 1;
    term.options.scrollback = scrollbackLines();
    term.options.cursorStyle = overwrite.value ? 'block' : ((s.cursorStyle || 'bar') as 'bar' | 'block' | 'underline');
    term.options.cursorBlink = s.cursorBlink;
    term.options.cursorInactiveStyle = (s.cursorInactiveStyle || 'outline') as 'outline';
    term.options.fontWeight = (s.fontWeight || 'normal') as 'normal';
    term.options.fontWeightBold = (s.fontWeightBold || 'bold') as 'bold';
    scheduleFit();
  }

  function doFit(): void {
    fitTimer = null;
    lastFitAt = Date.now();
    if (!term || !fit || !box || box.clientWidth === 0 || box.clientHeight === 0) return;
    const before = `${term.cols}x${term.rows}`;
    try {
      fit.fit();
    } catch {
      return;
    }
    if (`${term.cols}x${term.rows}` !== before) hooks.resized(term.cols, term.rows);
  }

  function scheduleFit(): void {
    if (fitTimer !== null) return;
    const wait = Math.max(0, 120 - (Date.now() - lastFitAt));
    fitTimer = setTimeout(doFit, wait);
  }

  /** Creates the emulator inside `el`. */
  function open(el: HTMLElement): Terminal {
    openPanes.value++;
    box = el;
    const t = new Terminal({ allowProposedApi: true, scrollback: scrollbackLines(), rightClickSelectsWord: false });
    term = t;
    fit = new FitAddon();
    search.value = new SearchAddon();
    t.loadAddon(fit);
    t.loadAddon(search.value);
    t.loadAddon(new WebLinksAddon((_e, uri) => hooks.openLink(uri)));
    t.loadAddon(new Unicode11Addon());
    t.unicode.activeVersion = '11';
    t.open(el);
    applyRenderer();
    applyOptions();
    resizeObserver = new ResizeObserver(() => scheduleFit());
    resizeObserver.observe(el);
    return t;
  }

  function dispose(): void {
    if (!term) return;
    openPanes.value--;
    resizeObserver?.disconnect();
    if (fitTimer !== null) clearTimeout(fitTimer);
    term.dispose();
    term = null;
  }

  watch(
    () => [settings.value.colorScheme, settings.value.customTheme, settings.value.fontFamily, settings.value.fontSize, settings.value.lineHeight, settings.value.scrollback, settings.value.cursorStyle, settings.value.cursorBlink, settings.value.fontWeight],
    () => applyOptions(),
  );
  watch([() => settings.value.termRenderer, openPanes], () => applyRenderer());

  return { search, open, dispose, applyOptions, doFit, scheduleFit };
}
