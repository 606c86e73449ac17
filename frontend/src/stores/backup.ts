// Moving the catalogue in and out: the session backup file (no secrets) and the encrypted credential
// package (secrets under a passphrase). Files go through the save and open dialogs of the bridge.
import { defineStore } from 'pinia';
import { useBridge } from '../bridge';
import { errorText, invoke, isUnknownMethod, type ImportExtras } from '../bridge/methods';
import { useNotifications } from './notifications';
import { useWorkbench } from './workbench';

/** Large enough for thousands of sessions and keys; a larger file is refused with this limit named. */
export const IMPORT_READ_LIMIT = 64 * 1024 * 1024;

/** The local date as YYYYMMDD, for proposed file names. */
export function ymd(d = new Date()): string {
  return `${d.getFullYear()}${String(d.getMonth() + 1).padStart(2, '0')}${String(d.getDate()).padStart(2, '0')}`;
}

/** The JSON object of a file, or null when it is not one. */
export function jsonObject(text: string): Record<string, unknown> | null {
  try {
    const v: unknown = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/** Why a new package passphrase is refused, or null. Characters, not bytes, are counted. */
export function passphraseProblem(first: string, second: string): string | null {
  if ([...first].length < 8) return '口令至少 8 位';
  if (first !== second) return '两次输入的口令不一致';
  return null;
}

export function listLength(doc: Record<string, unknown>, key: string): number {
  const v = doc[key];
  return Array.isArray(v) ? v.length : 0;
}

/** The end of an import's notice: tunnels and known hosts brought, secrets not kept, entries left out. */
export function extrasText(r: ImportExtras): string {
  let text = '';
  if (r.tunnels || r.knownHosts) text += `；隧道 ${r.tunnels} 条、主机指纹 ${r.knownHosts} 条`;
  if (r.secretsDropped) text += `；${r.secretsDropped} 个连接的登录目标或登录命令已改变，未保留本机保存的密码`;
  if (r.skipped) text += `；跳过 ${r.skipped} 项：${r.skippedItems.join('；')}`;
  return text;
}

export const useBackup = defineStore('backup', () => {
  const bridge = useBridge();
  const wb = useWorkbench();
  const { toast, confirm, prompt } = useNotifications();

  // What was left out or not kept stays up long enough to be read.
  function notifyImported(counts: string, r: ImportExtras): void {
    const warn = r.skipped > 0 || r.secretsDropped > 0;
    toast(counts + extrasText(r), warn ? 'warning' : 'success', warn ? { duration: 12000 } : {});
  }

  async function save(title: string, fileName: string, text: string): Promise<void> {
    try {
      const path = await invoke(bridge, 'ExportTextFile', title, fileName, text);
      if (path) toast(`已导出到 ${path}`, 'success');
    } catch (err) {
      toast(`导出失败：${errorText(err)}`, 'error');
    }
  }

  /** The picked file's text, or null when nothing was picked (a failure has been reported). */
  async function pickAndRead(title: string): Promise<string | null> {
    try {
      const path = await invoke(bridge, 'PickLocalFile', title);
      if (!path) return null;
      return await invoke(bridge, 'ReadLocalTextFile', path, IMPORT_READ_LIMIT);
    } catch (err) {
      toast(`导入失败：${errorText(err)}`, 'error');
      return null;
    }
  }

  async function exportBackup(): Promise<void> {
    let text: string;
    try {
      text = await invoke(bridge, 'SessionsBackupJSON');
    } catch (err) {
      if (isUnknownMethod(err)) return wb.notYet('导出会话备份');
      return toast(`导出失败：${errorText(err)}`, 'error');
    }
    await save('导出会话备份', `kelvane-sessions-${ymd()}.json`, text);
  }

  async function importBackup(): Promise<void> {
    const text = await pickAndRead('选择会话备份文件（JSON）');
    if (text === null) return;
    const doc = jsonObject(text);
    if (!doc || doc.sterrow !== 'sterrow-sessions') return toast('不是 Kelvane 会话备份文件', 'error');
    const ok = await confirm({
      title: '导入会话备份',
      okText: '导入',
      message:
        `将导入 ${listLength(doc, 'sessions')} 个连接、${listLength(doc, 'folders')} 个分组、${listLength(doc, 'quickCmds')} 条快捷命令` +
        '。同名连接会更新配置（本机已保存的密码保持不变），同名分组按层级合并；密码与私钥口令不随备份导出。继续？',
    });
    if (!ok) return;
    try {
      const r = await invoke(bridge, 'ImportSessionsJSON', text);
      await wb.reloadTree();
      notifyImported(`导入完成：新增 ${r.sessions} 个连接、${r.folders} 个分组，更新 ${r.updated} 个连接`, r);
    } catch (err) {
      toast(`导入失败：${errorText(err)}`, 'error');
    }
  }

  async function exportPackage(): Promise<void> {
    const first = await prompt({ title: '导出加密凭据包', message: '设置凭据包口令（至少 8 位）', password: true });
    if (first === null) return;
    if ([...first].length < 8) return toast('口令至少 8 位', 'error');
    const second = await prompt({ title: '导出加密凭据包', message: '再次输入口令', password: true });
    if (second === null) return;
    const problem = passphraseProblem(first, second);
    if (problem) return toast(problem, 'error');
    let text: string;
    try {
      text = await invoke(bridge, 'ExportCredentialsPackage', first);
    } catch (err) {
      return toast(`导出失败：${errorText(err)}`, 'error');
    }
    await save('导出加密凭据包', `kelvane-credentials-${ymd()}.json`, text);
  }

  async function importPackage(): Promise<void> {
    const text = await pickAndRead('选择加密凭据包（JSON）');
    if (text === null) return;
    if (jsonObject(text)?.kind !== 'kelvane-credentials') return toast('不是 Kelvane 加密凭据包', 'error');
    const passphrase = await prompt({ title: '导入加密凭据包', message: '输入凭据包口令', password: true });
    if (passphrase === null) return;
    const ok = await confirm({
      title: '导入加密凭据包',
      message:
        '导入会合并分组、连接、密钥库与快捷命令；本机同名连接（ID 或 主机:端口:用户 相同）会更新配置，并用包内凭据覆盖密码。继续？',
    });
    if (!ok) return;
    try {
      const r = await invoke(bridge, 'ImportCredentialsPackage', text, passphrase);
      await wb.reloadTree();
      notifyImported(
        `导入完成：新增 ${r.sessions} 个连接、更新 ${r.updated} 个；密钥 ${r.keys} 个、分组 ${r.folders} 个、快捷命令 ${r.quickCmds} 条`,
        r,
      );
    } catch (err) {
      toast(`导入失败：${errorText(err)}`, 'error');
    }
  }

  return { exportBackup, importBackup, exportPackage, importPackage };
});
