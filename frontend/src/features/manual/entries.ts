// The offline command reference: short texts of our own for the commands people reach for most.
import { matchRank } from '../search/search';

export interface ManualEntry {
  name: string;
  cat: string;
  brief: string;
  usage?: string;
  /** A command line, optionally followed by " —— " and a comment. */
  examples?: string[];
  notes?: string;
}

export const MANUAL_CATEGORIES = [
  '文件与目录',
  '文本处理',
  '进程与作业',
  '网络',
  '系统信息',
  '压缩打包',
  '用户与权限',
  '磁盘与挂载',
  '包管理',
  '任务计划',
] as const;

type Row = [name: string, brief: string, usage: string, examples: string[], notes?: string];

const ROWS: Record<(typeof MANUAL_CATEGORIES)[number], Row[]> = {
  文件与目录: [
    ['ls', '列出目录内容', 'ls [-l -a -h] [目录]', ['ls -lh —— 长格式，大小易读', 'ls -la /etc —— 含隐藏文件', 'ls -lt | head —— 最近修改的在前']],
    ['cd', '切换当前目录', 'cd [目录]', ['cd /var/log', 'cd - —— 回到上一个目录', 'cd ~ —— 回到家目录']],
    ['pwd', '显示当前所在目录的完整路径', 'pwd [-P]', ['pwd', 'pwd -P —— 解析符号链接后的真实路径']],
    ['cp', '复制文件或目录', 'cp [-r -a -i] 源 目标', ['cp a.txt b.txt', 'cp -r conf/ conf.bak/ —— 复制整个目录', 'cp -a src dst —— 保留权限与时间']],
    ['mv', '移动或重命名文件', 'mv [-i -f] 源 目标', ['mv old.log new.log —— 重命名', 'mv *.tar.gz /backup/', 'mv -i a b —— 覆盖前询问']],
    ['rm', '删除文件或目录', 'rm [-r -f -i] 路径…', ['rm a.txt', 'rm -i *.tmp —— 逐个确认', 'rm -r build/ —— 删除目录及内容'], '删除后无法从回收站找回，对 -rf 与通配符格外小心。'],
    ['mkdir', '创建目录', 'mkdir [-p] 目录…', ['mkdir logs', 'mkdir -p a/b/c —— 连同上级一起创建']],
    ['touch', '创建空文件或更新文件时间', 'touch [-t 时间] 文件…', ['touch app.log', 'touch -d "2024-01-01" f —— 指定修改时间']],
    ['ln', '创建链接', 'ln [-s -f] 目标 链接名', ['ln -s /opt/app/current app —— 符号链接', 'ln -sf new.conf app.conf —— 替换已有链接']],
    ['find', '按条件查找文件', 'find [路径] [-name -type -size -mtime] [-exec 命令 {} \\;]', ['find . -name "*.log"', 'find / -xdev -size +500M —— 大于 500M 的文件', 'find /tmp -mtime +7 -delete —— 删除 7 天前的文件']],
    ['tree', '以树形显示目录结构', 'tree [-L 层数 -d -a] [目录]', ['tree -L 2', 'tree -d /etc —— 只显示目录']],
    ['stat', '显示文件的详细属性', 'stat [-c 格式] 文件', ['stat app.log', 'stat -c "%a %U %n" * —— 权限、属主与文件名']],
    ['du', '统计文件和目录占用的空间', 'du [-s -h --max-depth=N] [路径]', ['du -sh /var/log', 'du -h --max-depth=1 | sort -rh —— 子目录按大小排序']],
    ['df', '显示文件系统的容量与使用率', 'df [-h -T -i]', ['df -h', 'df -i —— 查看 inode 使用', 'df -hT —— 同时显示文件系统类型']],
    ['chmod', '修改文件权限', 'chmod [-R] 模式 文件…', ['chmod 644 index.html', 'chmod +x deploy.sh —— 加上执行权限', 'chmod -R u+rwX,go-w dir']],
    ['chown', '修改文件属主和属组', 'chown [-R] 用户[:组] 文件…', ['chown nginx:nginx /var/www -R', 'chown root file']],
  ],
  文本处理: [
    ['cat', '输出文件内容', 'cat [-n] 文件…', ['cat /etc/os-release', 'cat -n app.py —— 带行号', 'cat a b > c —— 合并文件']],
    ['less', '分页查看文件，可前后翻动和搜索', 'less [+F] 文件', ['less /var/log/syslog', 'less +F app.log —— 类似 tail -f，Ctrl+C 停止跟随'], '/ 向下搜索，n 下一个，q 退出。'],
    ['head', '显示文件开头若干行', 'head [-n 行数] 文件', ['head -n 20 access.log', 'head -c 100 f —— 前 100 个字节']],
    ['tail', '显示文件末尾，常用于跟踪日志', 'tail [-n 行数 -f -F] 文件', ['tail -n 100 app.log', 'tail -f app.log —— 持续输出新内容', 'tail -F app.log —— 文件被轮转后继续跟踪']],
    ['grep', '按模式搜索文本行', 'grep [-i -r -n -v -E -C N] 模式 [文件…]', ['grep -n error app.log', 'grep -ri "timeout" /etc/nginx', 'grep -v "^#" nginx.conf —— 去掉注释行', 'ps aux | grep java']],
    ['sed', '流式编辑：替换、删除、插入文本', "sed [-n -i -E] '脚本' [文件]", ["sed 's/foo/bar/g' a.txt", "sed -i 's/8080/9090/' app.conf —— 直接修改文件", "sed -n '10,20p' f —— 打印第 10 到 20 行"]],
    ['awk', '按列处理文本的小语言', "awk [-F 分隔符] '程序' [文件]", ["awk '{print $1}' access.log —— 取第一列", "awk -F: '{print $1}' /etc/passwd", "awk '{s+=$2} END {print s}' f —— 第二列求和"]],
    ['sort', '对文本行排序', 'sort [-n -r -k 列 -t 分隔符 -u -h] [文件]', ['sort -n nums.txt', 'sort -t, -k2 -nr data.csv —— 按第二列数值倒序', 'du -sh * | sort -h']],
    ['uniq', '去掉或统计相邻的重复行', 'uniq [-c -d -u] [文件]', ['sort ips.txt | uniq -c | sort -nr —— 统计出现次数', 'uniq -d f —— 只显示重复的行'], '只比较相邻行，通常先 sort。'],
    ['wc', '统计行数、单词数、字节数', 'wc [-l -w -c] [文件…]', ['wc -l app.log', 'ls | wc -l —— 当前目录的条目数']],
    ['cut', '按列或按字符截取', 'cut [-d 分隔符 -f 列 -c 范围] [文件]', ['cut -d: -f1 /etc/passwd', 'cut -c1-10 f —— 每行前 10 个字符']],
    ['tr', '替换或删除字符', 'tr [-d -s] 集合1 [集合2]', ["echo abc | tr a-z A-Z —— 转大写", "tr -d '\\r' < win.txt > unix.txt —— 去掉回车符"]],
    ['diff', '比较两个文件的差异', 'diff [-u -r] 文件1 文件2', ['diff -u old.conf new.conf', 'diff -r dir1 dir2 —— 比较目录']],
    ['tee', '把输入同时写到屏幕和文件', 'tee [-a] 文件', ['make 2>&1 | tee build.log', 'echo "1" | sudo tee /proc/sys/net/ipv4/ip_forward']],
    ['xargs', '把输入转成另一条命令的参数', 'xargs [-n 数量 -I 占位 -0] 命令', ['find . -name "*.tmp" | xargs rm -f', 'cat hosts | xargs -I{} ping -c1 {}', 'find . -print0 | xargs -0 ls -l —— 文件名含空格时']],
  ],
  进程与作业: [
    ['ps', '列出进程', 'ps [aux -ef --sort]', ['ps aux', 'ps -ef | grep nginx', 'ps aux --sort=-%mem | head —— 内存占用最高的进程']],
    ['top', '实时查看进程与系统负载', 'top [-p PID -d 秒]', ['top', 'top -p 1234 —— 只看某个进程'], '运行中按 P 按 CPU 排序，M 按内存排序，q 退出。'],
    ['htop', '更易用的交互式进程查看器', 'htop [-u 用户]', ['htop', 'htop -u www —— 只看某个用户的进程'], '多数系统需要另外安装。'],
    ['kill', '向进程发送信号', 'kill [-信号] PID…', ['kill 1234 —— 默认发送 TERM，请求退出', 'kill -9 1234 —— 强制结束', 'kill -HUP 1234 —— 常用于让服务重读配置']],
    ['pkill', '按名称等条件向进程发信号', 'pkill [-信号 -f -u 用户] 模式', ['pkill nginx', 'pkill -f "python app.py" —— 匹配完整命令行']],
    ['pgrep', '按名称查找进程号', 'pgrep [-l -f -u 用户] 模式', ['pgrep -l sshd', 'pgrep -f gunicorn']],
    ['killall', '结束所有同名进程', 'killall [-信号] 名称', ['killall php-fpm', 'killall -9 java']],
    ['nohup', '让命令在退出登录后继续运行', 'nohup 命令 [&]', ['nohup ./start.sh > run.log 2>&1 &']],
    ['jobs', '列出当前终端的后台作业', 'jobs [-l]', ['jobs -l', 'fg %1 —— 把 1 号作业调回前台', 'bg %1 —— 让暂停的作业在后台继续']],
    ['nice', '以指定优先级启动命令', 'nice [-n 优先级] 命令', ['nice -n 10 tar czf backup.tgz /data —— 降低优先级运行']],
    ['renice', '修改运行中进程的优先级', 'renice [-n] 优先级 -p PID', ['renice -n 5 -p 1234']],
    ['systemctl', '管理 systemd 服务', 'systemctl [start stop restart status enable disable] 服务', ['systemctl status nginx', 'systemctl restart sshd', 'systemctl enable --now docker —— 开机启动并立即启动', 'systemctl list-units --type=service --state=failed']],
    ['journalctl', '查看 systemd 日志', 'journalctl [-u 服务 -f -n 行数 --since 时间]', ['journalctl -u nginx -n 100', 'journalctl -f —— 跟踪新日志', 'journalctl --since "1 hour ago"']],
  ],
  网络: [
    ['ping', '测试主机是否可达及往返延迟', 'ping [-c 次数 -i 间隔] 主机', ['ping -c 4 example.com', 'ping -i 0.2 10.0.0.1']],
    ['curl', '发送 HTTP 等请求', 'curl [-I -L -o 文件 -X 方法 -H 头 -d 数据] URL', ['curl -I https://example.com —— 只看响应头', 'curl -L -o app.tgz URL —— 跟随跳转并保存', 'curl -X POST -H "Content-Type: application/json" -d \'{"a":1}\' URL']],
    ['wget', '下载文件', 'wget [-c -O 文件 -q] URL', ['wget URL', 'wget -c URL —— 断点续传', 'wget -O out.tgz URL']],
    ['ssh', '登录远程主机或在其上执行命令', 'ssh [-p 端口 -i 私钥 -L -R -J] 用户@主机 [命令]', ['ssh root@10.0.0.2', 'ssh -p 2222 user@host', 'ssh -L 8080:127.0.0.1:80 user@host —— 本地端口转发']],
    ['scp', '通过 SSH 复制文件', 'scp [-r -P 端口] 源 目标', ['scp a.tgz root@host:/tmp/', 'scp -r root@host:/etc/nginx ./ —— 从远程复制目录']],
    ['rsync', '增量同步文件和目录', 'rsync [-a -v -z --delete --progress] 源 目标', ['rsync -avz src/ user@host:/data/src/', 'rsync -av --delete a/ b/ —— 让 b 与 a 完全一致'], '源路径末尾的 / 表示同步目录的内容而不是目录本身。'],
    ['ss', '查看套接字与端口监听', 'ss [-t -u -l -n -p -a]', ['ss -tlnp —— 监听中的 TCP 端口及进程', 'ss -s —— 连接统计', 'ss -tn state established']],
    ['netstat', '查看网络连接（较旧，可用 ss 代替）', 'netstat [-t -u -l -n -p -r]', ['netstat -tlnp', 'netstat -rn —— 路由表']],
    ['ip', '查看和配置网络接口、地址和路由', 'ip [addr link route neigh] [命令]', ['ip addr —— 接口与地址', 'ip route —— 路由表', 'ip link set eth0 up']],
    ['dig', '查询 DNS 记录', 'dig [@服务器] 域名 [类型] [+short]', ['dig example.com', 'dig example.com MX +short', 'dig @8.8.8.8 example.com']],
    ['traceroute', '显示到目标主机经过的路由', 'traceroute [-n -T -p 端口] 主机', ['traceroute -n example.com', 'traceroute -T -p 443 example.com —— 使用 TCP']],
    ['nc', '读写 TCP/UDP 连接，常用于测端口', 'nc [-z -v -l -u] 主机 端口', ['nc -zv 10.0.0.2 22 —— 测试端口是否开放', 'nc -l 9000 —— 监听端口']],
  ],
  系统信息: [
    ['uname', '显示内核与系统信息', 'uname [-a -r -m]', ['uname -a', 'uname -r —— 内核版本']],
    ['hostname', '显示或设置主机名', 'hostname [-I] [新名称]', ['hostname', 'hostname -I —— 本机的所有地址', 'hostnamectl set-hostname web01 —— 永久修改']],
    ['uptime', '运行时长、登录用户数与平均负载', 'uptime [-p]', ['uptime', 'uptime -p —— 只看运行时长']],
    ['free', '内存与交换分区使用情况', 'free [-h -m -s 秒]', ['free -h', 'free -m -s 2 —— 每 2 秒刷新']],
    ['lscpu', '显示 CPU 架构与核心信息', 'lscpu', ['lscpu', "lscpu | grep 'Model name'"]],
    ['lsblk', '列出块设备与分区', 'lsblk [-f -o 列]', ['lsblk', 'lsblk -f —— 同时显示文件系统与 UUID']],
    ['lsof', '列出被打开的文件和端口', 'lsof [-i :端口 -p PID +D 目录]', ['lsof -i :80 —— 谁占用了 80 端口', 'lsof -p 1234', 'lsof +L1 —— 已删除但仍被占用的文件']],
    ['dmesg', '查看内核消息', 'dmesg [-T -w -l 级别]', ['dmesg -T | tail —— 带可读时间', 'dmesg -l err,warn']],
    ['date', '显示或设置系统时间', 'date [+格式] [-s 时间]', ['date', 'date +%F_%H%M%S —— 适合做文件名', 'date -d @1700000000 —— 把时间戳转为日期']],
  ],
  压缩打包: [
    ['tar', '打包与解包归档文件', 'tar [-c -x -t -z -J -v -f 文件 -C 目录] [路径…]', ['tar czf site.tgz /var/www —— 打包并用 gzip 压缩', 'tar xzf site.tgz -C /tmp —— 解压到指定目录', 'tar tf site.tgz —— 只列出内容']],
    ['gzip', '压缩或解压单个文件', 'gzip [-d -k -9] 文件', ['gzip access.log —— 生成 access.log.gz', 'gzip -d a.gz', 'gzip -k f —— 保留原文件']],
    ['zip', '创建 zip 压缩包（解压用 unzip）', 'zip [-r -q] 包名 路径…', ['zip -r dist.zip dist/', 'unzip dist.zip -d /tmp/dist', 'unzip -l dist.zip —— 只列出内容']],
  ],
  用户与权限: [
    ['useradd', '新建用户', 'useradd [-m -s shell -G 组] 用户名', ['useradd -m -s /bin/bash deploy', 'useradd -r -s /sbin/nologin svc —— 系统账号，不可登录']],
    ['usermod', '修改用户属性', 'usermod [-aG 组 -s shell -L -U] 用户名', ['usermod -aG docker deploy —— 追加到附加组', 'usermod -L bob —— 锁定账号']],
    ['passwd', '修改用户密码', 'passwd [用户名]', ['passwd', 'passwd deploy', 'passwd -l bob —— 锁定密码']],
    ['su', '切换到其他用户', 'su [-] [用户名]', ['su - —— 切换到 root 并加载其环境', 'su - deploy']],
    ['sudo', '以其他用户（默认 root）身份执行命令', 'sudo [-u 用户 -i -l] 命令', ['sudo systemctl restart nginx', 'sudo -i —— 进入 root 的登录 shell', 'sudo -l —— 查看自己能执行的命令']],
    ['who', '显示当前登录的用户', 'who [-b -u]', ['who', 'who -b —— 上次启动时间']],
    ['last', '显示登录历史', 'last [-n 条数] [用户名]', ['last -n 20', 'last reboot —— 重启记录', 'lastb —— 失败的登录（需 root）']],
    ['id', '显示用户的 UID、GID 与所属组', 'id [用户名]', ['id', 'id deploy']],
  ],
  磁盘与挂载: [
    ['mount', '挂载文件系统或查看挂载情况', 'mount [-t 类型 -o 选项] 设备 挂载点', ['mount | column -t', 'mount /dev/sdb1 /data', 'mount -o remount,rw / —— 以读写方式重新挂载']],
    ['umount', '卸载文件系统', 'umount [-l] 挂载点或设备', ['umount /data', 'umount -l /mnt/nfs —— 忙碌时延迟卸载']],
    ['fdisk', '查看和编辑磁盘分区表', 'fdisk [-l] [设备]', ['fdisk -l —— 列出所有磁盘与分区', 'fdisk /dev/sdb —— 交互式分区'], '修改分区表前请确认设备名，写入后无法撤销。'],
    ['mkfs', '在分区上创建文件系统', 'mkfs.类型 [选项] 设备', ['mkfs.ext4 /dev/sdb1', 'mkfs.xfs -f /dev/sdc1'], '会清除分区上的全部数据。'],
    ['dd', '按块复制和转换数据', 'dd if=输入 of=输出 [bs=块大小 count=块数 status=progress]', ['dd if=/dev/zero of=test.img bs=1M count=100 —— 生成 100M 文件', 'dd if=disk.img of=/dev/sdX bs=4M status=progress'], 'of 写错设备会覆盖整块磁盘。'],
    ['fsck', '检查并修复文件系统', 'fsck [-y -f] 设备', ['fsck -f /dev/sdb1'], '只对未挂载的文件系统运行。'],
  ],
  包管理: [
    ['apt', 'Debian/Ubuntu 的软件包管理', 'apt [update upgrade install remove search show] [包名]', ['apt update', 'apt install -y nginx', 'apt remove --purge nginx', 'apt search redis']],
    ['yum', 'CentOS/RHEL 7 等的软件包管理', 'yum [install remove update search info list] [包名]', ['yum install -y wget', 'yum list installed | grep java', 'yum update']],
    ['dnf', '新版 Fedora/RHEL 的软件包管理', 'dnf [install remove upgrade search info] [包名]', ['dnf install -y git', 'dnf upgrade --refresh']],
    ['rpm', '直接操作 RPM 包与其数据库', 'rpm [-q -a -i -U -e -l -f]', ['rpm -qa | grep nginx —— 已安装的包', 'rpm -ivh pkg.rpm', 'rpm -qf /usr/bin/ssh —— 文件属于哪个包']],
    ['dpkg', '直接操作 deb 包与其数据库', 'dpkg [-i -r -l -L -S]', ['dpkg -l | grep nginx', 'dpkg -i pkg.deb', 'dpkg -S /usr/bin/ssh —— 文件属于哪个包']],
  ],
  任务计划: [
    ['crontab', '编辑和查看定时任务', 'crontab [-l -e -r -u 用户]', ['crontab -l', 'crontab -e', '*/5 * * * * /opt/check.sh —— 每 5 分钟运行一次', '0 3 * * * /opt/backup.sh —— 每天 3 点运行'], '五个时间字段依次是：分 时 日 月 星期。'],
  ],
};

export const MANUAL: ManualEntry[] = MANUAL_CATEGORIES.flatMap((cat) =>
  ROWS[cat].map(([name, brief, usage, examples, notes]) => ({ name, cat, brief, usage, examples, ...(notes ? { notes } : {}) })),
);

/**
 * Entries whose name, brief, usage or an example contain the query, grouped by category. Names that are
 * the query or start with it come first, and so does their category; otherwise the categories' order holds.
 */
export function filterManual(query: string, entries: ManualEntry[] = MANUAL): { cat: string; entries: ManualEntry[] }[] {
  const q = query.trim().toLowerCase();
  const ranked = entries
    .map((e) => ({ e, r: matchRank(q, e.name, e.brief, e.usage ?? '', ...(e.examples ?? [])) }))
    .filter((x): x is { e: ManualEntry; r: number } => x.r !== null);
  return MANUAL_CATEGORIES.map((cat) => {
    const own = ranked.filter((x) => x.e.cat === cat).sort((a, b) => a.r - b.r);
    return { cat, best: own[0]?.r ?? Infinity, entries: own.map((x) => x.e) };
  })
    .filter((g) => g.entries.length)
    .sort((a, b) => a.best - b.best)
    .map(({ cat, entries }) => ({ cat, entries }));
}

/** An example split into its command and its comment. */
export function splitExample(example: string): { command: string; comment: string } {
  const at = example.indexOf(' —— ');
  return at < 0 ? { command: example, comment: '' } : { command: example.slice(0, at), comment: example.slice(at + 4) };
}
