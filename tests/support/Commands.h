// Fills the command table directly, as ReadCmds would from a script.
#pragma once

#include <initializer_list>
#include <utility>

// Puts the rows into szCmd, szCmdParam and nCmdParm (the number as atoi gives it)
// and sets nCmds.
void LoadCmds(std::initializer_list<std::pair<const char*, const char*>> rows);
