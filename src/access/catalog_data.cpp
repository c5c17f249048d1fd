// The centers this program can reach, compiled in so that a launch needs no
// catalog file. The help text's center table mirrors these entries row for
// row; tests/cli/help_texts_test.cpp keeps the two in step.
#include "access/catalog.h"

namespace vexa::access {

std::string_view builtinCatalogText() {
  return R"json([
  {"name": "QINGLAN", "short": "qinglan", "long": "qinglan", "trek": true, "description": "青岚"},
  {"name": "YUNXIU", "short": "yunxiu", "long": "yunxiu", "trek": true, "description": "云岫"},
  {"name": "YUNXIU-GPU", "short": "yxgpu", "long": "yunxiu-gpu", "trek": true, "description": "云岫GPU分区"},
  {"name": "JICHUAN", "short": "jc", "long": "jichuan", "trek": true, "description": "霁川"},
  {"name": "JICHUAN-2", "short": "jc2", "long": "jichuan2", "trek": true, "description": "霁川二区"},
  {"name": "MOLING", "short": "moling", "long": "moling", "trek": true, "description": "墨岭"},
  {"name": "Moling-AI", "short": "mlai", "long": "mlai", "trek": true, "description": "墨岭智算分区"},
  {"name": "XINGCHA", "short": "xingcha", "long": "xingcha", "trek": true, "description": "星槎"},
  {"name": "WUGANG", "short": "wugang", "long": "wugang", "trek": true, "description": "雾港"},
  {"name": "LANXI", "short": "lanxi", "long": "lanxi", "trek": true, "description": "岚溪"},
  {"name": "JINGWAN", "short": "jingwan", "long": "jingwan", "trek": true, "description": "镜湾海洋计算中心"},
  {"name": "Tangye", "short": "tangye", "long": "tangye", "trek": true, "description": "棠野"},
  {"name": "TANGYE-T2", "short": "tyt2", "long": "tyt2", "trek": true, "description": "棠野智能计算中心训练分区"},
  {"name": "CHENGFENG", "short": "cf", "long": "chengfeng", "trek": true, "description": "澄枫"}
])json";
}

}  // namespace vexa::access
