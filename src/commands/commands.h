#pragma once

namespace kiv {

void cmd_list();
void cmd_extract();
void cmd_add();
void cmd_delete();

}  // namespace kiv
