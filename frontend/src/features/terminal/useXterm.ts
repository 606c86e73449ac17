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
import { softwareGl } from './softwareGl';

/**
 * Shown terminal panes. GPU contexts are scarce, so a hidden pane draws with the DOM renderer, and
 * beyond six shown panes every pane does; without a GPU every pane does (see softwareGl.ts).
 */
const shownPanes = ref(0);

export interface XtermHooks {
  /** The emulator's size changed after a fit. */
  resized: (cols: number, rows: number) => void;
  openLink: (uri: string) => void;
}

export function useXterm(settings: Readonly<Ref<Settings>>, overwrite: Readonly<Ref<boolean>>, hooks: XtermHooks) {
  let term: Terminal | null = null;
  let shown = false;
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
    return shown && shownPanes.value <= 6 && !softwareGl() ? 'webgl' : 'dom';
  }

  /** Drops the GPU renderer and its context now, rather than whenever the canvas is collected. */
  function dropWebgl(): void {
    if (!webgl) return;
    const addon = webgl;
    webgl = null;
    const canvases = [...(box?.querySelectorAll('canvas') ?? [])];
    addon.dispose();
    for (const canvas of canvases) {
      if (canvas.isConnected) continue;
      const gl = canvas.getContext('webgl2');
      gl?.getExtension('WEBGL_lose_context')?.loseContext();
    }
  }

  function applyRenderer(): void {
    if (!term) return;
    const want = rendererWanted();
    if (want === 'webgl' && !webgl) {
      try {
        const addon = new WebglAddon();
        addon.onContextLoss(() => {
          if (webgl === addon) webgl = null;
          addon.dispose();
        });
        term.loadAddon(addon);
        webgl = addon;
      } catch {
        webgl = null;
      }
    } else if (want === 'dom' && webgl) {
      dropWebgl();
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

  /** Whether the pane is on screen; only shown panes draw on the GPU. */
  function setShown(v: boolean): void {
    if (v === shown) return;
    shown = v;
    if (term) shownPanes.value += v ? 1 : -1;
    applyRenderer();
  }

  /** Creates the emulator inside `el`, of `size` when given (a rebuilt one starts as it was). */
  function open(el: HTMLElement, size?: { cols: number; rows: number }): Terminal {
    if (shown) shownPanes.value++;
    box = el;
    const t = new Terminal({ allowProposedApi: true, scrollback: scrollbackLines(), rightClickSelectsWord: false, ...size });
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
    if (shown) shownPanes.value--;
    resizeObserver?.disconnect();
    resizeObserver = null;
    if (fitTimer !== null) clearTimeout(fitTimer);
    fitTimer = null;
    dropWebgl();
    // The web view scans its stacks conservatively: a stray pointer to the disposed emulator would keep
    // its whole scrollback alive, so the lines are let go of first.
    term.options.scrollback = 0;
    term.dispose();
    term = null;
    fit = null;
    search.value = null;
  }

  watch(
    () => [settings.value.colorScheme, settings.value.customTheme, settings.value.fontFamily, settings.value.fontSize, settings.value.lineHeight, settings.value.scrollback, settings.value.cursorStyle, settings.value.cursorBlink, settings.value.fontWeight],
    () => applyOptions(),
  );
  watch([() => settings.value.termRenderer, shownPanes], () => applyRenderer());

  return { search, open, dispose, setShown, applyOptions, doFit, scheduleFit };
}
