// SPDX-License-Identifier: MIT
// The names `ip` gives to a route's numbers: its built-in names, then those
// of /etc/iproute2/rt_tables, rt_protos, rt_scopes and rt_dsfield (and their
// .d folders where ip reads them), else the number: tables, protocols,
// scopes and types in decimal, dsfields as 0x%02x. The files are read once,
// on the first call.
#ifndef ROUTE_SNAPSHOT_ROUTE_NAMES_H
#define ROUTE_SNAPSHOT_ROUTE_NAMES_H

#include <cstdint>
#include <string>

namespace route_names {

std::string table_name(uint32_t table);
std::string protocol_name(uint8_t protocol);
std::string scope_name(uint8_t scope);
std::string type_name(uint8_t type);
std::string tos_name(uint8_t tos);

// The same, appended to `out` without a string of their own.
void append_table(std::string& out, uint32_t table);
void append_protocol(std::string& out, uint8_t protocol);
void append_scope(std::string& out, uint8_t scope);
void append_type(std::string& out, uint8_t type);
void append_tos(std::string& out, uint8_t tos);

// Decimal digits of `value`, appended.
void append_number(std::string& out, uint64_t value);

}  // namespace route_names

#endif
