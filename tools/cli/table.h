// SPDX-License-Identifier: MIT
// route_snapshot's commands and options: the one table the parser reads and
// --help is written from. A new option is a row of options[] and its name in
// the rows of the commands that take it; a new command is a row of
// commands[] (and its function in cli/main.cpp's list of runs).
#ifndef ROUTE_SNAPSHOT_CLI_TABLE_H
#define ROUTE_SNAPSHOT_CLI_TABLE_H

#include "cli/options.h"

namespace cli {

const table& route_snapshot_table();

}  // namespace cli

#endif
