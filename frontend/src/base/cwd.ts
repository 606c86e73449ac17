// Follows the remote shell's working directory from what the user types and what the shell echoes.

const MAX_LINE = 2048;
const MAX_COMMAND = 2000;
const ECHO_WAIT_MS = 1200;
const PWD_LINES = 20;
const PWD_WAIT_MS = 8000;

/** Rebuilds output lines as a terminal would show them, without escape sequences. */
export class LineEditor {
  private line: string[] = [];
  private col = 0;
  private esc: '' | 'esc' | 'csi' | 'ss3' | 'osc' | 'osc-esc' = '';

  /** Feeds text; returns the lines completed by a line feed. */
  feed(text: string): string[] {
    const done: string[] = [];
    for (const ch of text) {
      const code = ch.codePointAt(0) ?? 0;
      switch (this.esc) {
        case 'esc':
          this.esc = ch === '[' ? 'csi' : ch === 'O' ? 'ss3' : ch === ']' ? 'osc' : '';
          continue;
        case 'csi':
          if (code >= 0x40 && code <= 0x7e) this.esc = '';
          continue;
        case 'ss3':
          this.esc = '';
          continue;
        case 'osc':
          if (ch === '\x07') this.esc = '';
          else if (ch === '\x1b') this.esc = 'osc-esc';
          else if (ch === '\n') {
            this.esc = '';
            done.push(this.take());
          }
          continue;
        case 'osc-esc':
          this.esc = ch === '\\' ? '' : 'osc';
          continue;
      }
      if (ch === '\x1b') this.esc = 'esc';
      else if (ch === '\n') done.push(this.take());
      else if (ch === '\r') this.col = 0;
      else if (ch === '\b') this.col = Math.max(0, this.col - 1);
      else if (code >= 0x20 && code !== 0x7f) {
        while (this.line.length < this.col) this.line.push(' ');
        this.line[this.col] = ch;
        this.col++;
        // Cut in rare large steps, so a long line costs linear time.
        if (this.line.length > 2 * MAX_LINE) {
          const cut = this.line.length - MAX_LINE;
          this.line = this.line.slice(cut);
          this.col = Math.max(0, this.col - cut);
        }
      }
    }
    return done;
  }

  private take(): string {
    const text = this.line.slice(-MAX_LINE).join('');
    this.line = [];
    this.col = 0;
    return text;
  }
}

/** Joins `arg` to `base` and normalises "." and "..". */
export function resolvePath(base: string, arg: string): string {
  const parts = (arg.startsWith('/') ? arg : `${base}/${arg}`).split('/');
  const out: string[] = [];
  for (const p of parts) {
    if (p === '' || p === '.') continue;
    if (p === '..') out.pop();
    else out.push(p);
  }
  return '/' + out.join('/');
}

// The command word starts the line, follows a prompt's "$ ", "# ", "% " or "> ", or follows ;, &&, || or |.
const COMMAND_START = String.raw`(?:^|[;&|]|[$#%>]\s)\s*`;
const PWD_COMMAND = new RegExp(COMMAND_START + String.raw`pwd(?:\s+-[PL])?\s*$`);
const CD_COMMAND = new RegExp(COMMAND_START + String.raw`cd(?:\s+("[^"]*"|'[^']*'|[^\s"']+))?\s*$`);
const ABSOLUTE_PATH = /^\/[^\s\x00-\x1f\x7f]*$/;

/** The directory a cd command line moves to, or null when it cannot be known. */
export function cdTarget(commandLine: string, current: string, home: string): string | null {
  const m = CD_COMMAND.exec(commandLine);
  if (!m) return null;
  let arg = m[1] ?? '';
  if (arg.length >= 2 && (arg[0] === '"' || arg[0] === "'") && arg.endsWith(arg[0])) arg = arg.slice(1, -1);
  if (arg === '' || arg === '~') return home || '/';
  if (arg.startsWith('~') || arg.startsWith('-') || /[$`*?!{}[\]]/.test(arg)) return null;
  if (!arg.startsWith('/') && !current) return null;
  return resolvePath(current, arg);
}

export interface CwdFollowerOptions {
  home: () => string;
  current: () => string;
  onDir: (dir: string) => void;
  now?: () => number;
}

// Raw text of the unfinished output line kept for the next Enter; escapes make it longer than the line.
const RAW_TAIL = 4 * MAX_LINE;

export class CwdFollower {
  private editor = new LineEditor();
  /** Output since the last line feed: the prompt and the echo typed so far. */
  private tail = '';
  private echoUntil = 0;
  private pwdUntil = 0;
  private pwdLines = 0;
  private readonly now: () => number;

  constructor(private readonly opts: CwdFollowerOptions) {
    this.now = opts.now ?? (() => Date.now());
  }

  /** The user pressed Enter: the next output line should be the echoed command. */
  enter(): void {
    this.echoUntil = this.now() + ECHO_WAIT_MS;
    if (this.pwdUntil) return; // the editor is already following the output
    this.editor = new LineEditor();
    this.editor.feed(this.tail);
  }

  output(text: string): void {
    const waiting = this.waiting();
    const lf = text.lastIndexOf('\n');
    this.tail = lf >= 0 ? text.slice(lf + 1) : this.tail + text;
    if (this.tail.length > RAW_TAIL) this.tail = this.tail.slice(-RAW_TAIL);
    if (!waiting) return;
    for (const line of this.editor.feed(text)) this.line(line);
  }

  /** Lines matter only while an echo or a pwd answer is due. */
  private waiting(): boolean {
    const now = this.now();
    if (this.echoUntil && now > this.echoUntil) this.echoUntil = 0;
    if (this.pwdUntil && now > this.pwdUntil) this.pwdUntil = 0;
    return this.echoUntil !== 0 || this.pwdUntil !== 0;
  }

  private line(line: string): void {
    const now = this.now();
    if (this.echoUntil && now <= this.echoUntil) {
      this.echoUntil = 0;
      this.command(line);
      return;
    }
    this.echoUntil = 0;
    if (!this.pwdUntil) return;
    if (now > this.pwdUntil || this.pwdLines >= PWD_LINES) {
      this.pwdUntil = 0;
      return;
    }
    this.pwdLines++;
    const text = line.trim();
    if (ABSOLUTE_PATH.test(text)) {
      this.pwdUntil = 0;
      this.opts.onDir(text);
    }
  }

  private command(line: string): void {
    const text = line.trimEnd();
    if (text.length > MAX_COMMAND) return;
    if (PWD_COMMAND.test(text)) {
      this.pwdUntil = this.now() + PWD_WAIT_MS;
      this.pwdLines = 0;
      return;
    }
    const dir = cdTarget(text, this.opts.current(), this.opts.home());
    if (dir !== null) this.opts.onDir(dir);
  }
}
