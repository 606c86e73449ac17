// The file panel's own dialogs, opened by the panel and drawn by one dialog host. The panel states
// what to show; the dialog does the bridge call, reports through toasts and asks the panes to
// refresh the directory it changed.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import type { FileEntry } from '../../bridge/records';

export type PaneSide = 'remote' | 'local';

export type SftpDialog =
  /** Mode bits of a remote entry: nine boxes or octal; preset 0644 when the entry has none. */
  | { kind: 'chmod'; viewId: string; entry: FileEntry }
  | { kind: 'chown'; viewId: string; entry: FileEntry }
  /** A symbolic link to `entry`, created in `dir`. */
  | { kind: 'symlink'; viewId: string; dir: string; entry: FileEntry }
  /** A .tar.gz of `paths`, written into the remote directory `dir`. */
  | { kind: 'compress'; viewId: string; dir: string; paths: string[] }
  | { kind: 'properties'; side: PaneSide; viewId: string; entry: FileEntry }
  | { kind: 'checksum'; side: PaneSide; viewId: string; path: string }
  | { kind: 'dirsize'; viewId: string; paths: string[] }
  /** Text preview of a remote file; read-only when it cannot be saved back whole. */
  | { kind: 'preview'; viewId: string; path: string };

export const useSftpDialogs = defineStore('sftpDialogs', () => {
  const current = ref<SftpDialog | null>(null);
  function open(dialog: SftpDialog): void {
    current.value = dialog;
  }
  function close(): void {
    current.value = null;
  }
  return { current, open, close };
});
