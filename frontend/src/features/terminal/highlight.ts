// Keyword highlight rules for terminal output.

export const HIGHLIGHT_COLORS: Record<string, string> = {
  red: '#e5534b',
  yellow: '#d29922',
  green: '#3fb950',
  cyan: '#39c5cf',
  blue: '#539bf5',
  purple: '#a371f7',
};

export interface HighlightRule {
  id: string;
  name: string;
  pattern: string;
  regex: boolean;
  caseSensitive: boolean;
  color: string;
  enabled: boolean;
}

function randomId(): string {
  return `hl-${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6).padEnd(4, '0')}`;
}

/** The `highlightRules` setting as rules; anything unreadable means none. */
export function parseRules(text: string): HighlightRule[] {
  if (!text.trim()) return [];
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(raw)) return [];
  const rules: HighlightRule[] = [];
  for (const item of raw) {
    if (typeof item !== 'object' || item === null) continue;
    const r = item as Record<string, unknown>;
    if (typeof r.pattern !== 'string' || r.pattern === '') continue;
    rules.push({
      id: typeof r.id === 'string' && r.id ? r.id : randomId(),
      name: typeof r.name === 'string' ? r.name : '',
      pattern: r.pattern,
      regex: r.regex === true,
      caseSensitive: r.caseSensitive === true,
      color: typeof r.color === 'string' && r.color in HIGHLIGHT_COLORS ? r.color : 'red',
      enabled: r.enabled !== false,
    });
  }
  return rules;
}

/** The setting's text for `rules`, keys in one order whatever order they were read in. */
export function rulesText(rules: HighlightRule[]): string {
  if (!rules.length) return '';
  return JSON.stringify(
    rules.map(({ id, name, pattern, regex, caseSensitive, color, enabled }) => ({ id, name, pattern, regex, caseSensitive, color, enabled })),
  );
}

export interface Match {
  start: number;
  end: number;
  color: string;
}

const MAX_PER_RULE = 50;

function compile(rule: HighlightRule): RegExp | null {
  const flags = rule.caseSensitive ? 'g' : 'gi';
  if (!rule.regex) return new RegExp(rule.pattern.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'), flags);
  try {
    return new RegExp(rule.pattern, flags);
  } catch {
    return null;
  }
}

/** Matches of the enabled rules in one line, in order, without overlaps (earlier matches win). */
export function lineMatches(line: string, rules: HighlightRule[]): Match[] {
  const found: Match[] = [];
  for (const rule of rules) {
    if (!rule.enabled) continue;
    const re = compile(rule);
    if (!re) continue;
    let count = 0;
    for (let m = re.exec(line); m && count < MAX_PER_RULE; m = re.exec(line)) {
      if (m[0].length === 0) {
        re.lastIndex++;
        continue;
      }
      found.push({ start: m.index, end: m.index + m[0].length, color: HIGHLIGHT_COLORS[rule.color] ?? HIGHLIGHT_COLORS.red! });
      count++;
    }
  }
  found.sort((a, b) => a.start - b.start);
  const kept: Match[] = [];
  for (const m of found) {
    const last = kept[kept.length - 1];
    if (last && m.start < last.end) continue;
    kept.push(m);
  }
  return kept;
}

/** The rule set the settings page offers. */
export const DEFAULT_RULES: Omit<HighlightRule, 'id'>[] = [
  { name: '错误与失败', color: 'red', caseSensitive: false, pattern: String.raw`\b(?:error|fail(?:ed|ure)?|fatal|panic|denied|refused|timeout|timed out)\b` },
  { name: '警告', color: 'yellow', caseSensitive: false, pattern: String.raw`\b(?:warn(?:ing)?|deprecated|notice)\b` },
  { name: '成功', color: 'green', caseSensitive: false, pattern: String.raw`\b(?:success(?:ful(?:ly)?)?|succeeded|done|ok|active \(running\))(?=\W|$)` },
  { name: 'Linux 权限', color: 'cyan', caseSensitive: true, pattern: String.raw`^[-dlpscb][rwxsStT-]{9}[+@.]?(?=\s)` },
  { name: '文件路径', color: 'blue', caseSensitive: false, pattern: String.raw`(?<=^|\s)~?(?:/[\w.@%+-]+){2,}/?` },
  { name: 'Shell 关键字', color: 'purple', caseSensitive: false, pattern: String.raw`\b(?:sudo|systemctl|journalctl|grep|awk|sed|find|xargs|tar|curl|wget|docker|kubectl|nginx|ssh|scp)\b` },
  { name: 'IP 地址', color: 'purple', caseSensitive: false, pattern: String.raw`\b(?:\d{1,3}\.){3}\d{1,3}(?::\d{1,5})?\b` },
  { name: '网址', color: 'cyan', caseSensitive: false, pattern: String.raw`https?://\S+` },
  { name: '环境变量', color: 'yellow', caseSensitive: true, pattern: String.raw`\$(?:[A-Za-z_][A-Za-z0-9_]*|\{[A-Za-z_][A-Za-z0-9_]*\})` },
].map((r) => ({ ...r, regex: true, enabled: true }));
