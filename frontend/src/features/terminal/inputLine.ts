/**
 * The line being typed, as far as keystrokes tell: Enter clears it, DEL and BS take the last
 * character, a multi-character string (paste, arrow keys) or another control character clears it.
 */
export class InputLine {
  text = '';

  track(data: string): void {
    if (data === '\r' || data === '\n') this.text = '';
    else if (data === '\x7f' || data === '\b') this.text = this.text.slice(0, -1);
    else if (data.length !== 1 || data < ' ') this.text = '';
    else this.text = (this.text + data).slice(-2048);
  }
}
