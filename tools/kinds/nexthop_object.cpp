// SPDX-License-Identifier: MIT
// Nexthop objects; the layout is drawn in kinds/nexthop_object.h.
#include "kinds/nexthop_object.h"

#include "kinds/attribute_builder.h"
#include "kinds/attribute_checks.h"
#include "kinds/encap.h"
#include "netlink/netlink.h"
#include "kinds/names.h"
#include "text/escape.h"
#include "kinds/route/words.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <linux/nexthop.h>

namespace nexthop_object {

namespace {

// Attributes newer than the headers this is built against.
constexpr uint16_t NHA_OP_FLAGS_TYPE = 14;         // the dump's own flags; answers only
constexpr uint16_t NHA_GROUP_STATS_TYPE = 15;      // nested counters; answers only
constexpr uint16_t NHA_HW_STATS_ENABLE_TYPE = 16;  // u32, a group's hardware statistics
constexpr uint16_t NHA_HW_STATS_USED_TYPE = 17;    // u32; answers only

// Indexed by attribute type, so the order must follow the NHA_ numbers; a type past the end gets
// its number from name_of.
constexpr const char* attribute_names[] = {
    "NHA_UNSPEC",    "NHA_ID",         "NHA_GROUP",    "NHA_GROUP_TYPE",  "NHA_BLACKHOLE",       "NHA_OIF",
    "NHA_GATEWAY",   "NHA_ENCAP_TYPE", "NHA_ENCAP",    "NHA_GROUPS",      "NHA_MASTER",          "NHA_FDB",
    "NHA_RES_GROUP", "NHA_RES_BUCKET", "NHA_OP_FLAGS", "NHA_GROUP_STATS", "NHA_HW_STATS_ENABLE", "NHA_HW_STATS_USED",
};

constexpr const char* res_attribute_names[] = {"NHA_RES_GROUP_PAD", "NHA_RES_GROUP_BUCKETS", "NHA_RES_GROUP_IDLE_TIMER",
                                               "NHA_RES_GROUP_UNBALANCED_TIMER", "NHA_RES_GROUP_UNBALANCED_TIME"};

std::string name_of(uint16_t type)
{
    return type < std::size(attribute_names) ? attribute_names[type] : "attribute " + std::to_string(type);
}

std::string res_name_of(uint16_t type)
{
    return type < std::size(res_attribute_names) ? res_attribute_names[type]
                                                 : "NHA_RES_GROUP attribute " + std::to_string(type);
}

// `type` must be below 64, as a larger shift is undefined; decode tests that before it calls this
// with a type from a payload.
constexpr uint64_t bit(uint16_t type)
{
    return uint64_t{1} << type;
}

// NHA_RES_BUCKET is listed here but in neither KNOWN nor ANSWER_ONLY, so an object that carries
// one keeps it among its unknown attributes.
constexpr uint64_t NESTED = bit(NHA_ENCAP) | bit(NHA_RES_GROUP) | bit(NHA_RES_BUCKET) | bit(NHA_GROUP_STATS_TYPE);

// The types this tool reads, and those it passes over because only the
// kernel's answers carry them.
constexpr uint64_t KNOWN = bit(NHA_ID) | bit(NHA_GROUP) | bit(NHA_GROUP_TYPE) | bit(NHA_BLACKHOLE) | bit(NHA_OIF) |
                           bit(NHA_GATEWAY) | bit(NHA_ENCAP_TYPE) | bit(NHA_ENCAP) | bit(NHA_FDB) | bit(NHA_RES_GROUP) |
                           bit(NHA_HW_STATS_ENABLE_TYPE);
// decode neither stores these nor counts them as unknown, so they are not shown, make no
// difference in compare and do not stop creation_request.
constexpr uint64_t ANSWER_ONLY = bit(NHA_OP_FLAGS_TYPE) | bit(NHA_GROUP_STATS_TYPE) | bit(NHA_HW_STATS_USED_TYPE);

using attribute_faults::index_fault;
using attribute_faults::size_fault;
using attribute_faults::sized;

// Sizes in bytes, 0 for a flag that counts by its presence. NHA_GROUP, NHA_GATEWAY, NHA_ENCAP and
// NHA_RES_GROUP have no fixed size and are checked where they are read.
constexpr sized object_sizes[] = {{NHA_ID, 4},         {NHA_GROUP_TYPE, 2}, {NHA_BLACKHOLE, 0},           {NHA_OIF, 4},
                                  {NHA_ENCAP_TYPE, 2}, {NHA_FDB, 0},        {NHA_HW_STATS_ENABLE_TYPE, 4}};
constexpr sized res_sizes[] = {{NHA_RES_GROUP_BUCKETS, 2},
                               {NHA_RES_GROUP_IDLE_TIMER, 4},
                               {NHA_RES_GROUP_UNBALANCED_TIMER, 4},
                               {NHA_RES_GROUP_UNBALANCED_TIME, 8}};

std::string read_group(const rtnl::attribute& a, object& o)
{
    // An entry takes 8 bytes, so 16 bytes are two members and 20 are refused. An empty group is
    // refused as well.
    if (a.len == 0 || a.len % sizeof(nexthop_grp) != 0)
        return "NHA_GROUP has " + std::to_string(a.len) + " bytes, not a whole number of entries";
    for (size_t at = 0; at < a.len; at += sizeof(nexthop_grp)) {
        nexthop_grp entry;
        std::memcpy(&entry, a.data + at, sizeof entry);
        // The wire holds the weight less one, its high byte in resvd1: weight 43 with resvd1 1
        // reads as 256 + 43 + 1 = 300. The result lies between 1 and 65536, and creation_request
        // splits it again the same way.
        o.group.push_back({entry.id, ((uint32_t{entry.resvd1} << 8) | entry.weight) + 1});
    }
    return {};
}

std::string read_resilient(const rtnl::attribute& a, object& o)
{
    rtnl::attribute_run run;
    rtnl::read_nested(a, &run);
    const rtnl::attribute_index ix = rtnl::index_attributes(run);
    constexpr const char* MALFORMED = "an attribute in NHA_RES_GROUP is malformed or runs outside its parent";
    // Both checks come before any field is set, so the reads below find each attribute either
    // absent or of its exact size.
    if (std::string fault = index_fault(ix, res_name_of, MALFORMED); !fault.empty())
        return fault;
    if (std::string fault = size_fault(ix, res_sizes, res_name_of, attribute_faults::size_rule::exact); !fault.empty())
        return fault;
    // Set even for a nest without attributes, so that creation_request sends the empty nest again.
    // Each has_ flag keeps an absent value apart from a 0 that was given.
    o.resilient = true;
    o.has_buckets = rtnl::read_u16(ix, NHA_RES_GROUP_BUCKETS, &o.buckets);
    o.has_idle_timer = rtnl::read_u32(ix, NHA_RES_GROUP_IDLE_TIMER, &o.idle_timer);
    o.has_unbalanced_timer = rtnl::read_u32(ix, NHA_RES_GROUP_UNBALANCED_TIMER, &o.unbalanced_timer);
    o.has_unbalanced_time = rtnl::read_u64(ix, NHA_RES_GROUP_UNBALANCED_TIME, &o.unbalanced_time);
    return {};
}

std::string gateway_text(const object& o)
{
    // Starts as "", which is the result for an object without a gateway; the buffer is long enough
    // for either family.
    char text[INET6_ADDRSTRLEN] = "";
    if (o.gateway_family != 0)
        inet_ntop(o.gateway_family, o.gateway, text, sizeof text);
    return text;
}

void append_device(std::string& out, const object& o)
{
    // An index without a known name still shows: index 7 gives "if7".
    if (o.device.empty())
        out += "if" + std::to_string(o.oif);
    else
        out += o.device;
}

std::string group_text(const std::vector<member>& group)
{
    std::string text;
    for (const member& m : group) {
        if (!text.empty())
            text += '/';
        text += std::to_string(m.id);
        // A weight of 1 goes unsaid: member 1 with weight 1 and member 2 with weight 3 give
        // "1/2,3".
        if (m.weight != 1)
            text += ',' + std::to_string(m.weight);
    }
    return text;
}

// A clock_t of hundredths of a second as ip prints it (%g of the seconds).
std::string seconds(uint64_t hundredths)
{
    // %g drops trailing zeros: 12000 gives "120", 150 gives "1.5". Its exponent form, as in
    // "1e+06", is a valid JSON number too, which put_seconds relies on.
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(hundredths) / 100.0);
    return text;
}

std::string group_type_text(const object& o)
{
    // A missing type and an explicit multipath type both give "", so text leaves them out and
    // compare sees no difference between them.
    if (!o.has_group_type || o.group_type == NEXTHOP_GRP_TYPE_MPATH)
        return {};
    if (o.group_type == NEXTHOP_GRP_TYPE_RES)
        return "resilient";
    return std::to_string(o.group_type);
}

std::string encap_text(const object& o)
{
    return o.has_encap ? lwt_encap::words(o.encap_type, o.encap.data(), o.encap.size()) : std::string();
}

std::string flags_text(uint32_t flags)
{
    std::string text;
    route_words::append_flag_words(text, flags);
    // append_flag_words puts a space before each word, as text needs it; the first one is cut off
    // here.
    return text.empty() ? text : text.substr(1);
}

std::string unknown_text(const std::vector<unknown_attribute>& unknown)
{
    std::string text;
    for (const unknown_attribute& u : unknown) {
        if (!text.empty())
            text += ' ';
        // Type and size only, as in "30:4 bytes"; two attributes that differ just in their bytes
        // read the same here.
        text += std::to_string(u.type) + ':' + std::to_string(u.data.size()) + " bytes";
    }
    return text;
}

void put_seconds(json_output::writer& out, const char* key, uint64_t hundredths)
{
    const std::string text = seconds(hundredths);
    json_output::key(out, key);
    // Written raw so that the seconds appear as a JSON number with the digits of `seconds`, not as
    // a quoted string.
    out.RawValue(text.data(), text.size(), rapidjson::kNumberType);
}

}  // namespace

// Reads the header, then checks the attributes as a whole, then takes the fields one by one. The
// first fault returns at once with the value partly filled, so a caller must look at `error`
// before it uses `value`. Without `names` the device name stays empty, which is enough for the
// check in `shape`.
decoded decode(const unsigned char* payload, size_t len, const interfaces::names& names)
{
    decoded out;
    object& o = out.value;
    if (len < sizeof(nhmsg)) {
        out.error = "the payload has " + std::to_string(len) + " bytes, less than an nhmsg";
        return out;
    }
    nhmsg header;
    std::memcpy(&header, payload, sizeof header);
    o.family = header.nh_family;
    o.scope = header.nh_scope;
    o.protocol = header.nh_protocol;
    o.flags = header.nh_flags;

    const rtnl::attribute_run run = rtnl::payload_attributes(payload, len, sizeof(nhmsg));
    const rtnl::attribute_index ix = rtnl::index_attributes(run, NESTED);
    // Structure first, then the fixed sizes; the reads further down count on both having passed.
    out.error = index_fault(ix, name_of, "an attribute of the object is malformed or runs outside its parent");
    if (out.error.empty())
        out.error = size_fault(ix, object_sizes, name_of, attribute_faults::size_rule::exact);
    if (!out.error.empty())
        return out;

    // Walks the run itself, not the index, so attributes with types beyond the index are kept too,
    // in their order. The test against 63 must come first, as it guards the shift in bit().
    o.unknown = kinds::unknown_attributes(
        run, [](uint16_t type) { return type <= 63 && ((KNOWN | ANSWER_ONLY) & bit(type)) != 0; });

    if (!rtnl::read_u32(ix, NHA_ID, &o.id)) {
        out.error = "the object has no NHA_ID";
        return out;
    }
    // The index is stored whether or not there is a lookup. An empty std::function throws when
    // called, hence the test of `names`.
    if (rtnl::read_u32(ix, NHA_OIF, &o.oif) && names)
        o.device = std::string(names(o.oif));
    if (const rtnl::attribute gw = ix.get(NHA_GATEWAY); gw.data != nullptr) {
        // The address's length follows from the header's family: 4 bytes for IPv4, 16 for IPv6.
        // Another family gives 0, so a gateway beside it is refused whatever its length.
        const size_t need = o.family == AF_INET ? 4 : o.family == AF_INET6 ? 16 : 0;
        if (need == 0 || gw.len != need) {
            out.error = "NHA_GATEWAY has " + std::to_string(gw.len) + " bytes, which is no address of family " +
                        std::to_string(o.family);
            return out;
        }
        // Set only along with an address, so a gateway_family of 0 means "no gateway" in the rest
        // of the code.
        o.gateway_family = o.family;
        std::memcpy(o.gateway, gw.data, need);
    }
    o.blackhole = ix.has(NHA_BLACKHOLE);
    o.fdb = ix.has(NHA_FDB);
    if (const rtnl::attribute g = ix.get(NHA_GROUP); g.data != nullptr) {
        o.is_group = true;
        if (out.error = read_group(g, o); !out.error.empty())
            return out;
    }
    o.has_group_type = rtnl::read_u16(ix, NHA_GROUP_TYPE, &o.group_type);
    if (const rtnl::attribute r = ix.get(NHA_RES_GROUP); r.data != nullptr)
        if (out.error = read_resilient(r, o); !out.error.empty())
            return out;
    o.has_hw_stats = rtnl::read_u32(ix, NHA_HW_STATS_ENABLE_TYPE, &o.hw_stats);
    // The kernel reads these of a group only; beside no group they would be
    // shown and never made.
    if (!o.is_group) {
        for (const uint16_t type : {uint16_t{NHA_GROUP_TYPE}, uint16_t{NHA_RES_GROUP}, NHA_HW_STATS_ENABLE_TYPE}) {
            if (ix.has(type)) {
                out.error = name_of(type) + " comes without NHA_GROUP; the kernel reads it only with one";
                return out;
            }
        }
    }

    const rtnl::attribute encap = ix.get(NHA_ENCAP);
    // True when exactly one of the two is there; the data cannot be read without its type, and a
    // type alone describes nothing.
    if ((encap.data != nullptr) != ix.has(NHA_ENCAP_TYPE)) {
        out.error =
            encap.data != nullptr ? "NHA_ENCAP comes without NHA_ENCAP_TYPE" : "NHA_ENCAP_TYPE comes without NHA_ENCAP";
        return out;
    }
    if (encap.data != nullptr) {
        o.has_encap = true;
        rtnl::read_u16(ix, NHA_ENCAP_TYPE, &o.encap_type);
        // The object keeps its own copy of the raw bytes; words, compare and creation_request all
        // work from it.
        o.encap.assign(encap.data, encap.data + encap.len);
        if (out.error = lwt_encap::check(o.encap_type, encap.data, encap.len); !out.error.empty())
            return out;
    }
    return out;
}

std::string_view kind(const object& o)
{
    // The order of the tests decides: a group comes before all else, and an fdb object that has a
    // gateway is "fdb", not "gateway". A group is resilient by its nest or by its type, since
    // either may come without the other.
    if (o.is_group)
        return o.resilient || o.group_type == NEXTHOP_GRP_TYPE_RES ? "resilient group" : "group";
    if (o.blackhole)
        return "blackhole";
    if (o.fdb)
        return "fdb";
    if (o.gateway_family != 0)
        return "gateway";
    return "device";
}

// The one wording of an object, serving diff and restore as it stands and show once `shape` has
// escaped it. Names are raw here, so output for a terminal must go through escape_control.
std::string text(const object& o)
{
    std::string out = "id " + std::to_string(o.id);
    if (o.is_group)
        out += " group " + group_text(o.group);
    if (const std::string type = group_type_text(o); !type.empty())
        out += " type " + type;
    if (o.resilient) {
        if (o.has_buckets)
            out += " buckets " + std::to_string(o.buckets);
        if (o.has_idle_timer)
            out += " idle_timer " + seconds(o.idle_timer);
        if (o.has_unbalanced_timer)
            out += " unbalanced_timer " + seconds(o.unbalanced_timer);
        if (o.has_unbalanced_time)
            out += " unbalanced_time " + seconds(o.unbalanced_time);
    }
    if (o.has_encap)
        out += " encap " + encap_text(o);
    if (o.gateway_family != 0)
        out += " via " + gateway_text(o);
    // An oif of 0 means the object names no interface.
    if (o.oif != 0) {
        out += " dev ";
        append_device(out, o);
    }
    // The global scope goes unsaid here, while put_json writes the scope in every case.
    if (o.scope != RT_SCOPE_UNIVERSE)
        out += " scope " + route_names::scope_name(o.scope);
    if (o.blackhole)
        out += " blackhole";
    if (o.protocol != RTPROT_UNSPEC)
        out += " proto " + route_names::protocol_name(o.protocol);
    route_words::append_flag_words(out, o.flags);
    if (o.fdb)
        out += " fdb";
    // "off" is said only when the attribute came with 0; without the attribute nothing is printed.
    if (o.has_hw_stats)
        out += o.hw_stats != 0 ? " hw_stats on" : " hw_stats off";
    if (!o.unknown.empty())
        out += " unknown " + unknown_text(o.unknown);
    return out;
}

// Scope, protocol and flags are written for every object, the flags as an empty array when none is
// set; the other fields appear only when the object has them, so a missing key means a missing
// field.
void put_json(json_output::writer& out, const object& o)
{
    out.StartObject();
    json_output::key(out, "kind");
    json_output::put(out, "nexthop");
    json_output::key(out, "id");
    out.Uint(o.id);
    if (o.is_group) {
        json_output::key(out, "group");
        out.StartArray();
        for (const member& m : o.group) {
            out.StartObject();
            json_output::key(out, "id");
            out.Uint(m.id);
            if (m.weight != 1) {
                json_output::key(out, "weight");
                out.Uint(m.weight);
            }
            out.EndObject();
        }
        out.EndArray();
    }
    if (const std::string type = group_type_text(o); !type.empty()) {
        json_output::key(out, "type");
        json_output::put(out, type);
    }
    if (o.resilient) {
        json_output::key(out, "resilient_args");
        out.StartObject();
        if (o.has_buckets) {
            json_output::key(out, "buckets");
            out.Uint(o.buckets);
        }
        if (o.has_idle_timer)
            put_seconds(out, "idle_timer", o.idle_timer);
        if (o.has_unbalanced_timer)
            put_seconds(out, "unbalanced_timer", o.unbalanced_timer);
        if (o.has_unbalanced_time)
            put_seconds(out, "unbalanced_time", o.unbalanced_time);
        out.EndObject();
    }
    if (o.has_encap)
        lwt_encap::put_json(out, o.encap_type, o.encap.data(), o.encap.size());
    if (o.gateway_family != 0) {
        json_output::key(out, "gateway");
        json_output::put(out, gateway_text(o));
    }
    if (o.oif != 0)
        json_output::put_name(out, "dev", o.device.empty() ? "if" + std::to_string(o.oif) : o.device);
    json_output::key(out, "scope");
    json_output::put(out, route_names::scope_name(o.scope));
    if (o.blackhole) {
        // The key's presence is the value; null only fills the place.
        json_output::key(out, "blackhole");
        out.Null();
    }
    json_output::key(out, "protocol");
    json_output::put(out, route_names::protocol_name(o.protocol));
    json_output::key(out, "flags");
    out.StartArray();
    // Only bits listed in FLAG_NAMES appear; a bit without a name there is left out.
    for (const route_words::flag_name& f : route_words::FLAG_NAMES)
        if ((o.flags & f.bit) != 0)
            json_output::put(out, f.name);
    out.EndArray();
    if (o.fdb) {
        json_output::key(out, "fdb");
        out.Null();
    }
    if (o.has_hw_stats) {
        json_output::key(out, "hw_stats");
        out.Bool(o.hw_stats != 0);
    }
    kinds::put_unknown(out, o.unknown);
    out.EndObject();
}

// Most fields are compared through their words, and "" stands for a field that is not there. The
// id is left out because objects are paired by it; the scope and unbalanced_time are left out too,
// and creation_request sends neither.
std::vector<field_difference> compare(const object& file, const object& live)
{
    std::vector<field_difference> out;
    const auto note = [&](const char* what, std::string a, std::string b) {
        if (a != b)
            out.push_back({what, std::move(a), std::move(b)});
    };
    // Interfaces are compared by name, so "eth0" with index 2 in the file and 5 on the host is no
    // difference. The index counts only when there is no name, as "if2".
    const auto device_of = [](const object& o) {
        if (o.oif == 0)
            return std::string();
        std::string text;
        append_device(text, o);
        return text;
    };
    const auto yes = [](bool b) { return b ? std::string("yes") : std::string(); };
    note("family", route_words::family_name(file.family), route_words::family_name(live.family));
    note("group", group_text(file.group), group_text(live.group));
    note("type", group_type_text(file), group_type_text(live));
    // Keeps a timer of 0, which gives "0", apart from an absent one, which gives "".
    const auto timer = [](bool has, uint64_t v) { return has ? seconds(v) : std::string(); };
    note("buckets", file.has_buckets ? std::to_string(file.buckets) : "",
         live.has_buckets ? std::to_string(live.buckets) : "");
    note("idle_timer", timer(file.has_idle_timer, file.idle_timer), timer(live.has_idle_timer, live.idle_timer));
    note("unbalanced_timer", timer(file.has_unbalanced_timer, file.unbalanced_timer),
         timer(live.has_unbalanced_timer, live.unbalanced_timer));
    // The type and the raw bytes decide, not the words, so a difference is reported even where
    // both sides read alike. The same holds for the unknown attributes below.
    if (file.has_encap != live.has_encap || file.encap_type != live.encap_type || file.encap != live.encap)
        out.push_back({"encap", encap_text(file), encap_text(live)});
    note("gateway", gateway_text(file), gateway_text(live));
    note("device", device_of(file), device_of(live));
    note("blackhole", yes(file.blackhole), yes(live.blackhole));
    note("fdb", yes(file.fdb), yes(live.fdb));
    note("protocol", route_names::protocol_name(file.protocol), route_names::protocol_name(live.protocol));
    // The mask is the one creation_request applies, so a flag that a request would not carry makes
    // no difference here.
    note("flags", flags_text(file.flags & REQUEST_FLAGS), flags_text(live.flags & REQUEST_FLAGS));
    note("hw_stats", file.has_hw_stats ? std::to_string(file.hw_stats) : "",
         live.has_hw_stats ? std::to_string(live.hw_stats) : "");
    if (file.unknown != live.unknown)
        out.push_back({"unknown attributes", unknown_text(file.unknown), unknown_text(live.unknown)});
    return out;
}

// Turns the object back into a request payload, the reverse of decode. On an error the payload
// stays empty, as it is moved out only at the end.
request creation_request(const object& o, const interfaces::indexes& index_of)
{
    request out;
    if (!o.unknown.empty()) {
        out.error = "it holds " + name_of(o.unknown.front().type) + ", which this tool does not know";
        return out;
    }
    // Zeroed first, so the scope, which is not copied from the object, goes out as 0.
    nhmsg header{};
    header.nh_family = o.family;
    header.nh_protocol = o.protocol;
    header.nh_flags = o.flags & REQUEST_FLAGS;
    attribute_builder b(header);
    b.put_value<uint32_t>(NHA_ID, o.id);
    if (o.is_group) {
        std::vector<nexthop_grp> entries;
        for (const member& m : o.group) {
            nexthop_grp entry{};
            entry.id = m.id;
            // A weight of 300 is sent as 299, which is 0x12b: 0x2b in weight and 1 in resvd1, just
            // as read_group joins them.
            entry.weight = static_cast<uint8_t>((m.weight - 1) & 0xff);
            entry.resvd1 = static_cast<uint8_t>((m.weight - 1) >> 8);
            entries.push_back(entry);
        }
        b.put(NHA_GROUP, entries.data(), entries.size() * sizeof(nexthop_grp));
        if (o.has_group_type)
            b.put_value<uint16_t>(NHA_GROUP_TYPE, o.group_type);
        // unbalanced_time is read and shown but not sent. These attributes stand inside the
        // group's branch because decode refuses them on an object without a group.
        if (o.resilient) {
            const size_t nest = b.begin_nest(NHA_RES_GROUP);
            if (o.has_buckets)
                b.put_value<uint16_t>(NHA_RES_GROUP_BUCKETS, o.buckets);
            if (o.has_idle_timer)
                b.put_value<uint32_t>(NHA_RES_GROUP_IDLE_TIMER, o.idle_timer);
            if (o.has_unbalanced_timer)
                b.put_value<uint32_t>(NHA_RES_GROUP_UNBALANCED_TIMER, o.unbalanced_timer);
            b.end_nest(nest);
        }
        if (o.has_hw_stats)
            b.put_value<uint32_t>(NHA_HW_STATS_ENABLE_TYPE, o.hw_stats);
    }
    if (o.blackhole)
        b.put_flag(NHA_BLACKHOLE);
    if (o.oif != 0) {
        // The saved index may belong to another interface by now, so the name is looked up again.
        // No name, no lookup and an unknown name all end as 0, which is no interface's index.
        const uint32_t index = o.device.empty() || !index_of ? 0 : index_of(o.device);
        if (index == 0) {
            // The name comes from the saved item and goes into a message, so its control
            // characters are escaped.
            out.error = o.device.empty() ? "its interface if" + std::to_string(o.oif) + " has no saved name"
                                         : "no interface " + text_escape::escape_control(o.device);
            return out;
        }
        b.put_value<uint32_t>(NHA_OIF, index);
    }
    if (o.gateway_family != 0)
        b.put(NHA_GATEWAY, o.gateway, o.gateway_family == AF_INET ? 4 : 16);
    if (o.has_encap) {
        b.put_value<uint16_t>(NHA_ENCAP_TYPE, o.encap_type);
        const size_t nest = b.begin_nest(NHA_ENCAP);
        // The saved bytes are already a run of attributes and go into the nest unchanged.
        b.bytes.insert(b.bytes.end(), o.encap.begin(), o.encap.end());
        b.end_nest(nest);
        // The saved bytes may end off a 4-byte boundary. The padding comes after end_nest so that
        // it stays outside the nest, and the next attribute starts aligned: a length of 62 grows
        // to 64.
        b.bytes.resize(RTA_ALIGN(b.bytes.size()), 0);
    }
    if (o.fdb)
        b.put_flag(NHA_FDB);
    out.payload = std::move(b.bytes);
    return out;
}

// Objects that are no group come first, because the kernel refuses a group whose members do not
// exist yet. Two passes are enough, as a group cannot be a member of another group.
std::vector<size_t> creation_order(const std::vector<object>& objects)
{
    std::vector<size_t> order;
    order.reserve(objects.size());
    // Each pass keeps the list's order: for group, device, group, gateway the result is 1, 3, 0,
    // 2.
    for (int groups = 0; groups < 2; ++groups)
        for (size_t i = 0; i < objects.size(); ++i)
            if (objects[i].is_group == (groups == 1))
                order.push_back(i);
    return order;
}

// The values are matched by position with the members of kinds::shape, so a change of order there
// must be made here too. `false` says that EEXIST means only that the id is taken, perhaps by a
// different object. `text` stands twice because the words already begin with the id, and the check
// is a decode without names whose value is thrown away.
const kinds::shape<object> shape = {
    "nexthop",
    "nexthop objects",
    "id",
    "id ",
    RTM_NEWNEXTHOP,
    false,
    decode,
    [](const unsigned char* payload, size_t len) { return decode(payload, len, {}).error; },
    text,
    text,
    [](const object& o) { return text_escape::escape_control(text(o)); },
    put_json,
    compare,
    [](const object& o) { return o.id; },
    creation_request,
    creation_order,
};

}  // namespace nexthop_object
