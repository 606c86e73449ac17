/** A keepalive interval as the menu and its toast name it. */
export function keepaliveLabel(sec: number): string {
  return sec < 60 ? `${sec} 秒` : `${sec / 60} 分钟`;
}
