// The user guide. Every example uses the account zhangsan and the center
// qinglan (青岚), whose short and long names are the same, so that the
// examples stay consistent with one another and with the center table.
// The table lists the built-in catalog row for row; tests/cli keeps them in
// step, so a catalog change must be copied here.
#include "cli/help_texts.h"

namespace vexa::cli {

// Opens with a newline, since the raw string starts right after R"(, and the center table below
// must list the same 14 rows as the built-in catalog; where centerNames reads that catalog, a row
// such as yxgpu / yunxiu-gpu yields two lower-cased names, while qinglan / qinglan yields one.
const std::string_view progHelp = R"(
vexa_cloud 是一个登录超算中心的命令行工具，具备ssh、scp、rsync、sftp和sshfs的基本功能，并支持在超算中心之间传输文件。
支持IPv4, IPv6两种协议。


o 支持的操作系统
  - linux x86_64/i686
  - macOSX

o 支持的超算中心

  +-------------------------------+---------------+----------------+
  | 超算中心                      | 简称          |   全称         |
  +-------------------------------+---------------+----------------+
  | 青岚                          | qinglan       | qinglan        |
  | 云岫                          | yunxiu        | yunxiu         |
  | 云岫GPU分区                   | yxgpu         | yunxiu-gpu     |
  | 霁川                          | jc            | jichuan        |
  | 霁川二区                      | jc2           | jichuan2       |
  | 墨岭                          | moling        | moling         |
  | 墨岭智算分区                  | mlai          | mlai           |
  | 星槎                          | xingcha       | xingcha        |
  | 雾港                          | wugang        | wugang         |
  | 岚溪                          | lanxi         | lanxi          |
  | 镜湾海洋计算中心              | jingwan       | jingwan        |
  | 棠野                          | tangye        | tangye         |
  | 棠野智能计算中心训练分区      | tyt2          | tyt2           |
  | 澄枫                          | cf            | chengfeng      |
  +-------------------------------+---------------+----------------+


下面将以青岚超算为例，做简单的使用说明

账号：zhangsan，密钥文件：zhangsan.id

1. 设置密钥文件权限
进入到您密钥文件所在目录，设置文件权限为'0600'
$ chmod 0600 zhangsan.id

2. 配置 '~/.ssh/config'
配置实例如下：
$ vim ~/.ssh/config
编写如下内容:
  +-------------------------------------------------+
  | forwardx11 yes                                  |
  | forwardx11trusted yes                           |
  | serveraliveinterval 60                          |
  | forwardx11timeout 596h                          |
  |                                                 |
  | Host qinglan                                    |
  |     HostName qinglan                            |
  |     User zhangsan                               |
  |     IdentityFile /home/zhangsan/zhangsan.id     |
  +-------------------------------------------------+

需要修改的参数：
  Host: 主机别名，建议写超算中心的名称，方便记忆
  HostName: 这里写需要登录的超算名称，比如青岚超算：'qinglan'
  User: 登录超算的用户名
  IdentityFile: 登录超算的密钥文件路径，根据实际情况填写
)";

// Like the other texts opened by a newline, anything taking the first sentence of it, as summary()
// does, first skips the leading newline and spaces; here the whole first line has no ". ", so all
// of it is kept.
const std::string_view sshHelp = R"(
Ssh is a sub command for logging into a remote machine and for executing commands on a remote machine.
example:
  1. 使用zhangsan帐号登录青岚超算(密码方式登录)

  $ vexa_cloud ssh zhangsan@qinglan

  2. 使用zhangsan帐号登录青岚超算(密钥方式登录)

  $ vexa_cloud ssh -i zhangsan.id zhangsan@qinglan

  3. 使用zhangsan帐号登录青岚超算(ssh_config登录)

  $ vexa_cloud ssh qinglan
)";

// The upload examples come before the download ones, and each group runs through password, key
// file (-i) and ssh_config forms in that order, numbered on from 1 to 6 across both groups.
const std::string_view scpHelp = R"(
Scp copies files between hosts on a network.
example:
o Upload
  1. 使用zhangsan帐号上传file1，file2文件到青岚超算的zhangsan用户家目录(密码方式)

  $ vexa_cloud scp file1 file2 zhangsan@qinglan:/home/zhangsan/

  2. 使用zhangsan帐号上传file1，file2文件到青岚超算的zhangsan用户家目录(密钥方式)

  $ vexa_cloud scp -i zhangsan.id file1 file2 zhangsan@qinglan:/home/zhangsan

  3. 使用zhangsan帐号上传 file1 文件到青岚超算的zhangsan用户家目录(ssh_config方式)

  $ vexa_cloud scp file1 qinglan:/home/zhangsan/

o Download
  4. 使用zhangsan帐号下载青岚超算zhangsan用户家目录下的file1 文件到本地的/data
  目录下(密码方式)

  $ vexa_cloud scp zhangsan@qinglan:/home/zhangsan/file1 /data

  5. 使用zhangsan帐号下载青岚超算zhangsan用户家目录下的file1 文件到本地的/data
  目录下(密钥方式)

  $ vexa_cloud scp -i zhangsan.id zhangsan@qinglan:/home/zhangsan/file1 /data

  6. 使用zhangsan帐号下载青岚超算zhangsan用户家目录下的file1 文件到本地的/data
  目录下(ssh_config方式)

  $ vexa_cloud scp qinglan:/home/zhangsan/file1 /data
)";

// The three examples match those of the ssh text word for word except for the command name, so a
// change to the login forms shown there belongs here as well.
const std::string_view sftpHelp = R"(
Sftp is a file transfer program, similar to ftp.
example:
  1. 使用zhangsan帐号登录青岚超算(密码方式登录)

  $ vexa_cloud sftp zhangsan@qinglan

  2. 使用zhangsan帐号登录青岚超算(密钥方式登录)

  $ vexa_cloud sftp -i zhangsan.id zhangsan@qinglan

  3. 使用zhangsan帐号登录青岚超算(ssh_config方式)

  $ vexa_cloud sftp qinglan
)";

// Only one example, with a key file given as a path; the remote part is user@center:directory
// followed by a local mount point, the same operand shape that the completion kind Operand offers.
const std::string_view sshfsHelp = R"(
SSHFS - filesystem client based on SSH.
example:
  1.将青岚超算上zhangsan用户的家目录/home/zhangsan挂载到本地的挂载点/localdir

  $ vexa_cloud sshfs -i /path/to/zhangsan.id zhangsan@qinglan:/home/zhangsan /localdir
)";

// Unlike the others this text starts at its purpose line and stops at its
// last example line.
const std::string_view rsyncHelp =
    R"(Rsync copies files either to or from a remote host, or locally on the current host; copying files between two remote hosts is not supported.
example:
o Upload
  1. 使用zhangsan帐号同步file1，file2文件到青岚超算的zhangsan用户家目录(密码方式)

  $ vexa_cloud rsync file1 file2 zhangsan@qinglan:/home/zhangsan/

  2. 使用zhangsan帐号同步file1，file2文件到青岚超算的zhangsan用户家目录(密钥方式)

  $ vexa_cloud rsync -i zhangsan.id file1 file2 zhangsan@qinglan:/home/zhangsan

  3. 使用zhangsan帐号同步file1，file2文件到青岚超算的zhangsan用户家目录(ssh_config方式)

  $ vexa_cloud rsync file1 file2 qinglan:/home/zhangsan/

o Download
  4. 使用zhangsan帐号下载青岚超算zhangsan用户家目录下的file1 文件到本地的/data
  目录下(密码方式)

  $ vexa_cloud rsync zhangsan@qinglan:/home/zhangsan/file1 /data

  5. 使用zhangsan帐号下载青岚超算zhangsan用户家目录下的file1 文件到本地的/data
  目录下(密钥方式)

  $ vexa_cloud rsync -i zhangsan.id zhangsan@qinglan:/home/zhangsan/file1 /data

  6. 使用zhangsan帐号下载青岚超算zhangsan用户家目录下的file1 文件到本地的/data
  目录下(ssh_config方式)

  $ vexa_cloud rsync qinglan:/home/zhangsan/file1 /data)";

// Starts at its purpose line with no leading newline; its first line holds several sentences, so
// summary() would stop at the first ". " and keep only "Connects to a center ... for ssh's
// ProxyCommand." as the one-line description.
const std::string_view proxyHelp =
    R"(Connects to a center the way the ssh command does (route query, relay choice, tunnel, knop ticket) and then relays the connection between standard input and output, for ssh's ProxyCommand. Standard output carries the connection's bytes only; a failure is one line on standard error, and on ssh's terminal when ssh gave the proxy none (unless -q). With --select the relay list is shown and answered on the terminal (/dev/tty).
example:
  $ ssh -o ProxyCommand='vexa_cloud proxy %r@%h' zhangsan@qinglan

  ProxyUseFDPass yes with --fd-pass: ssh takes the connection and no process of vexa_cloud stays.
)";

// The second example runs three ssh connections in the background and waits for them, showing the
// case the text describes: after open returns, those connections share the one login instead of
// each logging in.
const std::string_view openHelp =
    R"(Returns once the shared login of a center that vexa_cloud config set up runs, logging in through ssh when none does; the ssh connections started after it all share that one login, instead of logging in each by itself when they start together. Runs at the same time make one login between them. For an editor's pre-connect setting, or a script before it starts several connections.
example:
  $ vexa_cloud open qinglan
  $ for job in a b c; do ssh qinglan "run $job" & done; wait
)";

// Cut at its first ". ", this gives the one-line text ending "~/.ssh/config.", since the earlier
// dots in ~/.ssh/vexa_cloud.conf are not followed by a blank; the --install and --reset notes fall
// outside that summary.
const std::string_view configHelp =
    R"(Writes ~/.ssh/vexa_cloud.conf, a Host block for every center (short and long name, and NAME-files for the file-transfer route) that logs in through vexa_cloud proxy, shares one login per center for a few minutes and pins each center's host key, then prints the Include line that goes at the top of ~/.ssh/config. --install puts it there. An option not given keeps the value of the last run (--reset forgets them).
example:
  $ vexa_cloud config -l zhangsan -i ~/.ssh/zhangsan.id --install
  $ ssh qinglan hostname
  $ scp data.tar qinglan-files:/home/zhangsan/
)";

// The two examples show both ways of using the printed script: sourcing it straight into a bash
// session, or saving the zsh form under the name _vexa_cloud, which the zsh data block's functions
// and arrays are named after.
const std::string_view completionHelp =
    R"(Prints the completion script for bash or zsh, the same as the package installs, for a copy of the program that came without it.
example:
  $ source <(vexa_cloud completion bash)
  $ vexa_cloud completion zsh > ~/.zfunc/_vexa_cloud
)";

}  // namespace vexa::cli
