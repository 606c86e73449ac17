// Remote files opened for editing: in the built-in editor tab, or in the user's own editor through a
// watched working copy that the back end pushes to the server on every save.
import { defineStore } from 'pinia';
import { ref } from 'vue';

export interface EditWatch {
  /** The working copy on this computer. */
  local: string;
  /** Milliseconds of the last successful push, 0 before the first. */
  pushedAt: number;
  /** The last push's error, empty after a success. */
  error: string;
}

export const useRemoteEditing = defineStore('remoteEditing', () => {
  /** Per view, per remote path. */
  const watches = ref<Record<string, Record<string, EditWatch>>>({});

  /** Opens a remote file in the built-in editor tab. */
  async function openBuiltIn(viewId: string, path: string): Promise<void> {
    void viewId;
    void path;
  }
  /** Opens a remote file in the external editor and watches its working copy. */
  async function openExternal(viewId: string, path: string): Promise<void> {
    void viewId;
    void path;
  }
  /** Pushes the working copy to the server now. */
  async function push(viewId: string, path: string): Promise<void> {
    void viewId;
    void path;
  }
  /** Asks, then stops watching and deletes the working copy. */
  async function stop(viewId: string, path: string): Promise<void> {
    void viewId;
    void path;
  }
  return { watches, openBuiltIn, openExternal, push, stop };
});
