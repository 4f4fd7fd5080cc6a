// SPDX-License-Identifier: MIT
// The names `ip` gives to a route's numbers: its built-in names, then those
// of /etc/iproute2/rt_tables, rt_protos, rt_scopes, rt_dsfield and rt_realms (and their
// .d folders where ip reads them), else the number: tables, protocols,
// scopes, types and realms in decimal, dsfields as 0x%02x. The files are read once,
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
// A realm (0-65535): "unknown" for 0 as ip names it, the rt_realms name of
// one below 256, else the number.
std::string realm_name(uint32_t realm);

// The same, appended to `out` without a string of their own.
void append_table(std::string& out, uint32_t table);
void append_protocol(std::string& out, uint8_t protocol);
void append_scope(std::string& out, uint8_t scope);
void append_type(std::string& out, uint8_t type);
void append_tos(std::string& out, uint8_t tos);
void append_realm(std::string& out, uint32_t realm);

// Decimal digits of `value`, appended.
void append_number(std::string& out, uint64_t value);

}  // namespace route_names

#endif
