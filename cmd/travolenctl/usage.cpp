#include "cmd/travolenctl/usage.h"

namespace travolenctl {

std::string_view UsageText() {
  static constexpr std::string_view kText =
      "Travolen 管理命令\n"
      "\n"
      "用法:\n"
      "  travolenctl [--json] [--timeout <秒|时长>] service "
      "status|start|stop|restart|reload|check|toggle\n"
      "  travolenctl [--json] [--timeout <秒|时长>] catalog list|show <分组>\n"
      "  travolenctl [--json] [--timeout <秒|时长>] node "
      "list|show|get|export|add|import|edit|remove\n"
      "  travolenctl [--json] [--timeout <秒|时长>] policy groups | select <策略组标签> <成员标签> "
      "| delay <策略组标签>\n"
      "  travolenctl [--json] [--timeout <秒|时长>] sub "
      "list|show|add|edit|update|update-all|remove|history|cancel\n"
      "  travolenctl [--json] [--timeout <秒|时长>] mode [模式名称]（不带参数列出配置中的模式）\n"
      "  travolenctl [--json] [--timeout <秒|时长>] network evaluate --type <wifi|not_wifi> "
      "[--ssid <名称>]\n"
      "  travolenctl [--json] [--timeout <秒|时长>] network wifi-list\n"
      "  travolenctl [--json] [--timeout <秒|时长>] app list|mode|add|remove|enable|disable\n"
      "  travolenctl [--json] [--timeout <秒|时长>] ebpf status [configured|all|local|shared] "
      "[--raw]\n"
      "  travolenctl [--json] [--timeout <秒|时长>] config list|read|check|validate|apply\n"
      "  travolenctl [--json] [--timeout <秒|时长>] logs show|clear|export\n"
      "  travolenctl [--json] [--timeout <秒|时长>] api init|start|status|access\n"
      "\n"
      "默认配置的出站模式:\n"
      "  Rule          规则\n"
      "  Proxy         代理\n"
      "  Direct        直连\n"
      "  RuleAllowAds  规则（允许广告）\n"
      "实际可选名称以 mode 返回的主配置模式列表为准。\n"
      "\n"
      "资源节点引用为 <group-id>/<tag>；策略操作使用 policy groups 返回的原始标签。\n"
      "node import <文件> 会将文件中的全部节点追加到 default 本地配置组。\n"
      "默认命令超时为 30 秒，service start 默认 120 秒；订阅变更由各订阅下载超时控制。\n"
      "所有命令均可使用 --timeout 显式覆盖。\n"
      "配置目标：singbox/config.json 为完整主配置，singbox/dns、singbox/inbounds、singbox/route "
      "等为分区。\n"
      "模块设置：module 为完整 JSON，module/wifi 与 module/auto_start "
      "分别编辑网络策略与开机自启。\n"
      "config read 返回 revision；config apply/validate 可在目标前传 --revision <值> "
      "检测并发修改。\n"
      "分区内容保留顶层字段，例如 {\"dns\":{...}}；{} 删除该分区，不影响其他字段。\n"
      "stdout 只包含 schema=1 结果，运行日志写入 stderr。";
  return kText;
}

}  // namespace travolenctl
