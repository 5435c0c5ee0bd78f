/*
 * Implements the describe subcommands for physical drives, drive groups, virtual drives, the LED
 * and SED settings, and the consistency check. Each subcommand's pre_run parses arguments into an
 * options object shared with its run through a shared_ptr. Run then asks the service for ids in
 * the service range, or reads the md config under an MDLock for higher ids. The answer is copied
 * into a result record, and OutputCommandResult writes that record as JSON through ToJson or as
 * aligned text through the matching text function. Errors pass through Fail or FailNamed, which
 * print them before returning, so callers can return them directly.
 */
#include "zemractl/internal/subcmd/describe/describe.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cctype>

#include "zemractl/internal/mdutil/mdutil.h"
#include "zemractl/internal/zmapi/call.h"
#include "zemractl/internal/zmoutput/output.h"
#include "zemractl/internal/zmoutput/sanitize.h"
#include "zemractl/internal/zmoutput/size.h"
#include "zemractl/internal/zmoutput/states.h"
#include "zemractl/internal/zmoutput/states_pb.h"
#include "zemractl/internal/zmoutput/table.h"
#include "zemractl/internal/zmoutput/timetext.h"
#include "zemractl/internal/zmutils/zmutils.h"
#include "zemractl/pkg/common/args.h"
#include "zemractl/pkg/common/settings.h"

namespace zemractl::describe {
namespace {

using zmoutput::Json;

// Prints the error as this command's result, then hands back the same error so a caller can write
// "return Fail(cmd, e)".
Error Fail(cli::Command& cmd, const Error& e) {
  zmoutput::OutputCommandResult(cmd, e);
  return e;
}

// A failure named after its object ("Describe physical drive PD40 failed: ...").
Error FailNamed(cli::Command& cmd, const Error& e, const std::string& name) {
  zmoutput::PrintCommandResult(cmd, e, name);
  // The named line is printed in every format. In json mode, a result document with the error's
  // code and message and no Result is written after it.
  if (common::GetSetting(common::kFormatKey) == "json") {
    auto [code, message] = zmoutput::ExtractCodeMessage(e);
    zmoutput::Out() << zmoutput::CommandResultJson(code, message, std::nullopt) << "\n" << std::flush;
  }
  return e;
}

// Detail texts carry the service's strings: no terminal control sequences.
void Show(const std::string& text) { zmoutput::Out() << zmoutput::SanitizeTerminalText(text); }

// Without progress only the state is shown. With progress, state "Rebuilding", progress "45%" and
// status "running" give "Rebuilding (45% running)".
std::string StateCell(const std::string& state, const std::string& progress, const std::string& status) {
  if (progress.empty()) return state;
  return state + " (" + progress + " " + status + ")";
}

// The "Attributes:" heading is always written. Each pair follows on its own line, indented 20
// spaces as "key = value", and absent attributes leave the heading alone.
std::string AttrLines(const std::optional<std::map<std::string, std::string>>& attrs) {
  std::string s = fmt::sprintf("%-20s\n", "Attributes:");
  if (attrs) {
    for (const auto& [k, v] : *attrs) s += fmt::sprintf("%-20s%s = %s\n", "", k, v);
  }
  return s;
}

// Turns each number into text and joins them with common::ListText, so id lists look the same in
// every text view.
template <typename T>
std::string ListText(const std::vector<T>& v) {
  std::vector<std::string> items;
  for (const auto& x : v) items.push_back(std::to_string(x));
  return common::ListText(items);
}

// Absent attributes become a default-constructed Json value instead of an empty map.
Json AttrsJson(const std::optional<std::map<std::string, std::string>>& attrs) {
  if (!attrs) return Json();
  return Json::Map(*attrs);
}

// The part of an enumeration name after its first "_".
template <typename E>
std::string EnumWord(const std::string& name, E value) {
  // An empty name means the value has no name in the enumeration, so its number is shown instead.
  if (name.empty()) return std::to_string(static_cast<int>(value));
  return zmoutput::TransformState(name);
}

// ---- physical_drive ----

struct PDOptions {
  int32_t id = 0;
};

// Exactly one argument is required. ParseIntBits reads it within 33 bits, so values up to
// 4294967295 are accepted before the cast below narrows them.
Error PreRunPD(cli::Command& cmd, const cli::Args& args, PDOptions* o) {
  if (std::string m = common::ExactArgs(args, 1); !m.empty()) return Fail(cmd, zmoutput::SyntaxError("%s", m));
  int64_t v = 0;
  if (Error e = common::ParseIntBits(args[0], 33, &v)) {
    return Fail(cmd, zmoutput::SyntaxError("Specified PD ID incorrect format: %s", e.message()));
  }
  // The low 32 bits, as a signed number: 4294967295 is -1.
  o->id = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v) & 0xffffffffu));
  return Error();
}

Error RunPD(cli::Command& cmd, const PDOptions& o) {
  PhysicalDriveResult r;
  // Ids up to 31 are asked of the service. This includes negative ids, so 4294967295 arrives as
  // -1. Larger ids are looked up in the md config.
  if (o.id <= 31) {
    ::zmapi::PhysicalDriveDescribeRequest req;
    req.set_pd_id(o.id);
    ::zmapi::PhysicalDriveDescribeReply reply;
    if (Error e = zmapi::Call(&zmapi::Client::PhysicalDriveDescribe, req, &reply)) return Fail(cmd, e);
    const auto& p = reply.physical_drive();
    r.SlotId = p.slot_id();
    r.DgId = p.dg_id();
    r.PdId = p.pd_id();
    r.Guid = p.guid();
    r.Model = mdutil::TrimRightBlanks(p.model());
    r.Serial = mdutil::TrimRightBlanks(p.serial());
    // The service counts 512-byte sectors: 2000 sectors become 1024000 bytes.
    r.Capacity = p.sector_num() * 512;
    zmoutput::StateTriple st = zmoutput::GetPDIState(p);
    r.State = st.state;
    r.Progress = st.progress;
    r.Status = st.status;
    r.Devpath = p.devpath();
    r.Numa = zmutils::NumaNodeStr(p.numa_node());
    // No log from the service: it could not be read (a pulled drive); never
    // shown as a log of zeros.
    if (p.has_smart_log()) r.SMARTLog = ParseSMARTLog(p.smart_log());
    r.Attrs = std::map<std::string, std::string>(p.attrs().begin(), p.attrs().end());
  } else {
    // The lock is held until the end of this branch, covering the load and every read from the
    // config.
    mdutil::MDLock lock;
    ::zmapi::MDConfig md;
    const std::string name = fmt::sprintf("PD%d", o.id);
    // A config that cannot be loaded and a missing PD entry both give the same "PDn does not
    // exist" named failure.
    if (mdutil::LoadMDConfig(&md) || md.pd_map().count(static_cast<uint32_t>(o.id)) == 0) {
      return FailNamed(cmd, Error::Plain(name + " does not exist"), name);
    }
    const auto& p = md.pd_map().at(static_cast<uint32_t>(o.id));
    r.Guid = mdutil::TrimSpace(p.guid());
    // If no device path is found for the GUID, the path is left empty instead of partly filled.
    if (mdutil::GetNvmeDevicePath(r.Guid, &r.Devpath)) r.Devpath.clear();
    r.Model = mdutil::TrimRightBlanks(p.model());
    auto g = md.dg_map().find(static_cast<uint32_t>(p.dg_id()));
    // The state comes from the PD's drive group, or from a null group when the group is not in the
    // map, together with the GUID.
    r.State = mdutil::GetPDState(g == md.dg_map().end() ? nullptr : &g->second, r.Guid);
    // md drives have no slot, so -1 is shown. Serial, progress, status, NUMA node and SMART log
    // keep their defaults.
    r.SlotId = -1;
    r.DgId = p.dg_id();
    r.PdId = o.id;
    r.Capacity = p.capacity();
  }
  // The JSON form is built here, and the callback renders the same record as text through Show.
  zmoutput::OutputCommandResult(cmd, Error(), ToJson(r), [&r] { Show(PhysicalDriveText(r)); });
  return Error();
}

// ---- drive_group ----

struct DGOptions {
  int32_t id = 0;
};

// Exactly one argument is required, read within 4 bits, so the id is never negative and never
// above 15.
Error PreRunDG(cli::Command& cmd, const cli::Args& args, DGOptions* o) {
  if (std::string m = common::ExactArgs(args, 1); !m.empty()) return Fail(cmd, zmoutput::SyntaxError("%s", m));
  int64_t v = 0;
  if (Error e = common::ParseIntBits(args[0], 4, &v)) {
    return Fail(cmd, zmoutput::SyntaxError("Specified DG ID incorrect format: %s", e.message()));
  }
  o->id = static_cast<int32_t>(v);
  return Error();
}

Error RunDG(cli::Command& cmd, const DGOptions& o) {
  DriveGroupDescribeResult r;
  // DG ids 0 to 3 come from the service, and higher ids come from the md config.
  if (o.id <= 3) {
    ::zmapi::DriveGroupDescribeRequest req;
    req.set_dg_id(o.id);
    ::zmapi::DriveGroupDescribeReply reply;
    if (Error e = zmapi::Call(&zmapi::Client::DriveGroupDescribe, req, &reply)) return Fail(cmd, e);
    const auto& g = reply.drive_group();
    r.DgId = g.dg_id();
    r.Mode = EnumWord(::zmapi::DriveGroupMode_Name(g.mode()), g.mode());
    // Rescue mode wins over read-only mode when both flags are set.
    if (g.is_rescue_mode_enabled()) {
      r.Mode += " (Rescue)";
    } else if (g.is_readonly_mode_enabled()) {
      r.Mode += " (Read-Only)";
    }
    // The service counts 4096-byte blocks: 256 blocks become 1048576 bytes.
    r.Capacity = g.block_num() * 4096;
    r.Free = g.free_block_num() * 4096;
    r.Used = g.used_block_num() * 4096;
    zmoutput::StateTriple st = zmoutput::GetDGIState(g);
    r.State = st.state;
    r.Progress = st.progress;
    r.Status = st.status;
    r.PdIds.assign(g.pd_ids().begin(), g.pd_ids().end());
    r.NumOfVds = g.vd_num();
    r.Attrs = std::map<std::string, std::string>(g.attrs().begin(), g.attrs().end());
  } else {
    mdutil::MDLock lock;
    ::zmapi::MDConfig md;
    const std::string name = fmt::sprintf("DG%d", o.id);
    if (mdutil::LoadMDConfig(&md) || md.dg_map().count(static_cast<uint32_t>(o.id)) == 0) {
      return FailNamed(cmd, Error::Plain(name + " does not exist"), name);
    }
    const auto& g = md.dg_map().at(static_cast<uint32_t>(o.id));
    r.DgId = o.id;
    // md groups carry their mode as a string, so it is shown as stored with no rescue or read-only
    // suffix.
    r.Mode = g.mode();
    r.Capacity = g.capacity();
    // An md group is reported as full: Free is 0 and Used equals Capacity.
    r.Free = 0;
    r.Used = g.capacity();
    r.State = mdutil::GetDGState(g);
    // PD ids are listed in sorted key order of the group's PD map.
    for (const auto& [pd, nqn] : mdutil::Sorted(g.pds())) r.PdIds.push_back(pd);
    r.NumOfVds = g.vds_size();
  }
  zmoutput::OutputCommandResult(cmd, Error(), ToJson(r), [&r] { Show(DriveGroupText(r)); });
  return Error();
}

// ---- virtual_drive ----

struct VirtualDriveDescribeOptions {
  int32_t VdId = 0, DgId = 0;
};

// The first argument is the DG id and the second is the VD id, matching "virtual_drive <DG_ID>
// <VD_ID>".
Error PreRunVD(cli::Command& cmd, const cli::Args& args, VirtualDriveDescribeOptions* o) {
  if (std::string m = common::ExactArgs(args, 2); !m.empty()) return Fail(cmd, zmoutput::SyntaxError("%s", m));
  if (Error e = common::ParseInt32(args[0], &o->DgId)) {
    return Fail(cmd, zmoutput::SyntaxError("Specified DG ID incorrect format: %s", e.message()));
  }
  if (Error e = common::ParseInt32(args[1], &o->VdId)) {
    return Fail(cmd, zmoutput::SyntaxError("Specified VD ID incorrect format: %s", e.message()));
  }
  return Error();
}

Error RunVD(cli::Command& cmd, const VirtualDriveDescribeOptions& o) {
  VirtualDriveDescribeResult r;
  // As with drive groups, DG ids up to 3 go to the service, and VDs of higher DGs are looked up in
  // the md config.
  if (o.DgId <= 3) {
    ::zmapi::VirtualDriveDescribeRequest req;
    req.set_vd_id(o.VdId);
    req.set_dg_id(o.DgId);
    ::zmapi::VirtualDriveDescribeReply reply;
    if (Error e = zmapi::Call(&zmapi::Client::VirtualDriveDescribe, req, &reply)) return Fail(cmd, e);
    const auto& v = reply.virtual_drive();
    r.VdId = v.vd_id();
    r.DgId = v.dg_id();
    r.Model = v.model();
    r.NQN = v.nqn();
    r.DevicePath = v.dev_path();
    r.Size = v.block_num() * 4096;
    // The VD state is named through the drive-group state enumeration.
    r.State = EnumWord(::zmapi::DriveGroupState_Name(v.state()), v.state());
    r.Description = v.description();
    for (const auto& t : v.exported_targets()) {
      r.Exported.push_back({t.port_id(), t.trans_type(), t.iface_ip().ip(), t.iface_ip().interface(), t.addr_fam(),
                            t.srvc_id()});
    }
  } else {
    mdutil::MDLock lock;
    ::zmapi::MDConfig md;
    if (mdutil::LoadMDConfig(&md) || md.dg_map().count(static_cast<uint32_t>(o.DgId)) == 0) {
      // A missing DG and a missing VD are each reported with NonExistError naming only the missing
      // object.
      return Fail(cmd, zmoutput::NonExistError("DG%d does not exist", o.DgId));
    }
    const auto& g = md.dg_map().at(static_cast<uint32_t>(o.DgId));
    auto it = g.vds().find(o.VdId);
    if (it == g.vds().end()) return Fail(cmd, zmoutput::NonExistError("VD%d does not exist", o.VdId));
    const auto& v = it->second;
    mdutil::MD info;
    // If the md device for the UUID cannot be found, the VD shows as OFFLINE.
    if (mdutil::GetMDInfoByUUID(v.md_uuid(), &info)) {
      r.State = "OFFLINE";
    } else {
      // Only REBUILD shows progress, with two decimals: a sync status of 42.5 gives "REBUILD
      // (42.50%)".
      r.State = info.State == "REBUILD" ? fmt::sprintf("%s (%2.2f%%)", info.State, info.SyncStatus) : info.State;
    }
    r.DevicePath = mdutil::MDDevPathByUUID(v.md_uuid());
    r.VdId = v.id();
    r.DgId = v.dg_id();
    r.Size = v.capacity();
    // md VDs get a fixed model, and an NQN made of the md prefix and the UUID. Description and
    // Exported stay empty.
    r.Model = "ZEMRA MD";
    r.NQN = mdutil::kMDNQNPrefix + v.md_uuid();
  }
  // With no exports, "Exported: []" ends the text on one line. Otherwise the heading is followed
  // by one table row per exported target.
  zmoutput::OutputCommandResult(cmd, Error(), ToJson(r), [&r] {
    std::string s;
    s += fmt::sprintf("%-20s%d\n", "DG ID:", r.DgId);
    s += fmt::sprintf("%-20s%d\n", "VD ID:", r.VdId);
    s += fmt::sprintf("%-20s%s\n", "Model:", r.Model);
    s += fmt::sprintf("%-20s%s\n", "NQN:", r.NQN);
    s += fmt::sprintf("%-20s%s\n", "DevicePath:", r.DevicePath);
    s += fmt::sprintf("%-20s%s\n", "Size:", zmoutput::LongSizeText(r.Size));
    s += fmt::sprintf("%-20s%s\n", "State:", r.State);
    s += fmt::sprintf("%-20s%s\n", "Description:", r.Description);
    if (r.Exported.empty()) {
      s += fmt::sprintf("%-20s[]\n", "Exported:");
      Show(s);
      return;
    }
    s += fmt::sprintf("%-20s\n", "Exported:");
    Show(s);
    zmoutput::Table t;
    t.headings = {"Port", "Transport Type", "Address", "Interface", "Address Family", "Service Id"};
    for (const auto& e : r.Exported) {
      t.rows.push_back({zmoutput::Cell::Signed(e.Port), zmoutput::Cell::Text(e.TransType),
                        zmoutput::Cell::Text(e.Address), zmoutput::Cell::Text(e.Interface),
                        zmoutput::Cell::Text(e.AddrFamily), zmoutput::Cell::Text(e.ServiceId)});
    }
    zmoutput::PrintTable(t, 0, false);
  });
  return Error();
}

// ---- config ----

struct ConfigOptions {
  ::zmapi::ConfigType type = ::zmapi::CT_LED;
};

// At least one name is checked here, and max_args on the command caps it at one. Only "led" and
// "sed" are accepted.
Error PreRunConfig(cli::Command& cmd, const cli::Args& args, ConfigOptions* o) {
  if (std::string m = common::MinArgs(args, 1); !m.empty()) return Fail(cmd, zmoutput::SyntaxError("%s", m));
  if (args[0] == "led") {
    o->type = ::zmapi::CT_LED;
  } else if (args[0] == "sed") {
    o->type = ::zmapi::CT_SED;
  } else {
    return Fail(cmd, zmoutput::NonExistError("Unknown config: %s", args[0]));
  }
  return Error();
}

// Both settings are read with one ConfigDescribe call carrying the type. The reply's matching part
// is then rendered.
Error RunConfig(cli::Command& cmd, const ConfigOptions& o) {
  ::zmapi::ConfigDescribeRequest req;
  req.set_type(o.type);
  ::zmapi::ConfigDescribeReply reply;
  if (Error e = zmapi::Call(&zmapi::Client::ConfigDescribe, req, &reply)) return Fail(cmd, e);
  if (o.type == ::zmapi::CT_LED) {
    LedConfig view = ConvertLedConf(reply.led_conf());
    zmoutput::OutputCommandResult(cmd, Error(), ToJson(view), [&view] {
      // The LED text is YAML and is written to the error stream.
      zmoutput::Err() << zmoutput::SanitizeTerminalText(LedConfYAML(view)) << "\n" << std::flush;
    });
    return Error();
  }
  ::zmapi::SedDescribeReply sed = reply.has_sed_reply() ? reply.sed_reply() : ::zmapi::SedDescribeReply();
  Json j = Json::EmptyObject();
  // The "guids" key appears only when there is at least one GUID. Otherwise the JSON result is an
  // empty object.
  if (sed.guids_size() > 0) {
    std::vector<std::string> guids(sed.guids().begin(), sed.guids().end());
    j.Add("guids", Json::List(&guids));
  }
  zmoutput::OutputCommandResult(cmd, Error(), j, [&sed] { Show(SedText(sed)); });
  return Error();
}

// ---- consistency_check ----

std::string ScheduleModeToString(int m) {
  switch (m) {
    case ::zmapi::CCS_OFF: return "off";
    case ::zmapi::CCS_CONTINUOUSLY: return "continuously";
    case ::zmapi::CCS_HOURLY: return "hourly";
    case ::zmapi::CCS_DAILY: return "daily";
    case ::zmapi::CCS_WEEKLY: return "weekly";
    case ::zmapi::CCS_MONTHLY: return "monthly";
    default: return "";
  }
}

// Policies outside the two known values give an empty string.
std::string PolicyToString(int p) {
  switch (p) {
    case ::zmapi::CCP_STOP_ON_ERROR: return "stop_on_error";
    case ::zmapi::CCP_AUTO_FIX: return "auto_fix";
    default: return "";
  }
}

// Epoch 0 means no time, so it prints as empty text instead of a formatted time.
std::string TimeToString(int64_t t) { return t == 0 ? "" : zmoutput::LocalTimeText(t); }

// Takes no arguments and sends an empty request. The current task is always copied, but the text
// view shows it only while it is running.
Error RunCC(cli::Command& cmd) {
  ::zmapi::CCDescribeReply reply;
  if (Error e = zmapi::Call(&zmapi::Client::CCDescribe, ::zmapi::Void(), &reply)) return Fail(cmd, e);
  CCResult r;
  r.ScheduleMode = ScheduleModeToString(reply.schedule_mode());
  r.ScheduleBaseTime = reply.schedule_base_epoch();
  r.ExcludedDgs.assign(reply.excluded_dgs().begin(), reply.excluded_dgs().end());
  r.Policy = PolicyToString(reply.cc_policy());
  r.NextScheduleTime = reply.next_schedule_epoch();
  const auto& t = reply.cur_task();
  r.CurrentTask.Running = t.running();
  r.CurrentTask.StartedEpoch = t.started_epoch();
  r.CurrentTask.EndEpoch = t.end_epoch();
  r.CurrentTask.Policy = t.policy();
  r.CurrentTask.CurIdx = t.cur_idx();
  for (const auto& s : t.sub_tasks()) {
    r.CurrentTask.SubTasks.push_back(
        {s.dg_id(), s.cur_pos(), s.end_pos(), s.started_epoch(), s.end_epoch(), s.aborted()});
  }
  zmoutput::OutputCommandResult(cmd, Error(), ToJson(r), [&r] { Show(CCResultText(r)); });
  return Error();
}

}  // namespace

// ---- records and texts ----

std::string ParseBigIntToString(uint64_t low, uint64_t high) {
  // The two 64-bit halves form one 128-bit number. Its decimal digits are taken from least
  // significant up and then reversed. Example: low 5, high 1 gives 18446744073709551621.
  unsigned __int128 v = (static_cast<unsigned __int128>(high) << 64) | low;
  // Zero is handled up front because the loop would produce an empty string for it.
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

// Builds the SMART entries as an ordered list of key/value pairs, and both outputs keep that
// order. The 128-bit counters are printed through ParseBigIntToString.
std::vector<KeyValue> ParseSMARTLog(const ::zmapi::NVMeSMARTLog& l) {
  auto u = [](uint32_t v) { return std::to_string(v); };
  auto pct = [](uint32_t v) { return std::to_string(v) + "%"; };
  auto big = [](uint64_t lo, uint64_t hi) { return ParseBigIntToString(lo, hi); };
  // The temperature is shown as given with a degree-Celsius sign, plus that value increased by 273
  // as Kelvin: 35 gives "35°C (308 Kelvin)". It is widened to 64 bits before the addition.
  return {
      {"Critical Warning", u(l.critical_warning())},
      {"Composite Temperature",
       fmt::format("{}\xC2\xB0" "C ({} Kelvin)", l.temperature(), static_cast<uint64_t>(l.temperature()) + 273)},
      {"Available Spare", pct(l.available_spare())},
      {"Available Spare Threshold", pct(l.spare_thresh())},
      {"Percentage Used", pct(l.percent_used())},
      {"Endurance Group Critical Warning Summary", u(l.endurance_group_critical_warning_summary())},
      {"Data Units Read", big(l.data_units_read_low(), l.data_units_read_high())},
      {"Data Units Written", big(l.data_units_written_low(), l.data_units_written_high())},
      {"Host Read Commands", big(l.host_reads_low(), l.host_reads_high())},
      {"Host Write Commands", big(l.host_writes_low(), l.host_writes_high())},
      {"Controller Busy Time", big(l.controller_busy_time_low(), l.controller_busy_time_high())},
      {"Power Cycles", big(l.power_cycles_low(), l.power_cycles_high())},
      {"Power On Hours", big(l.power_on_hours_low(), l.power_on_hours_high())},
      {"Unsafe Shutdown", big(l.unsafe_shutdown_low(), l.unsafe_shutdown_high())},
      {"Media and Data Integrity Errors", big(l.media_errors_low(), l.media_errors_high())},
      {"Number of Error Information Log Entries",
       big(l.number_of_error_log_entries_low(), l.number_of_error_log_entries_high())},
      {"Warning Composite Temperature Time", u(l.warning_composite_temperature_time())},
      {"Critical Composite Temperature Time", u(l.critical_composite_temperature_time())},
      {"Thermal Management T1 Transition Count", u(l.thermal_temperature_1_transition_count())},
      {"Thermal Management T2 Transition Count", u(l.thermal_temperature_2_transition_count())},
      {"Thermal Management T1 Total Time", u(l.thermal_temperature_1_total_time())},
      {"Thermal Management T2 Total Time", u(l.thermal_temperature_2_total_time())},
  };
}

// SMARTLog is null when the drive gave no log. Otherwise it is an array of Key/Value objects in
// list order.
Json ToJson(const PhysicalDriveResult& r) {
  Json j = Json::EmptyObject();
  j.Add("SlotId", r.SlotId);
  j.Add("DgId", r.DgId);
  j.Add("PdId", r.PdId);
  j.Add("GUID", r.Guid);
  j.Add("Model", r.Model);
  j.Add("Serial", r.Serial);
  j.Add("Capacity", r.Capacity);
  j.Add("State", r.State);
  j.Add("Progress", r.Progress);
  j.Add("Status", r.Status);
  j.Add("DevicePath", r.Devpath);
  j.Add("Attributes", AttrsJson(r.Attrs));
  j.Add("NumaNode", r.Numa);
  if (r.SMARTLog) {
    Json::Array a;
    for (const auto& kv : *r.SMARTLog) {
      Json e = Json::EmptyObject();
      e.Add("Key", kv.K);
      e.Add("Value", kv.V);
      a.push_back(std::move(e));
    }
    j.Add("SMARTLog", Json(std::move(a)));
  } else {
    j.Add("SMARTLog", Json());
  }
  return j;
}

// Labels are padded to 20 columns. SMART lines are indented 20 spaces, with the key padded to 40
// and the value to 30. A missing log prints "not available" instead of rows.
std::string PhysicalDriveText(const PhysicalDriveResult& r) {
  std::string s;
  s += fmt::sprintf("%-20s%d\n", "PD ID:", r.PdId);
  s += fmt::sprintf("%-20s%d\n", "DG ID:", r.DgId);
  s += fmt::sprintf("%-20s%d\n", "Slot ID:", r.SlotId);
  s += fmt::sprintf("%-20s%s\n", "GUID:", r.Guid);
  s += fmt::sprintf("%-20s%s\n", "Model:", r.Model);
  s += fmt::sprintf("%-20s%s\n", "Serial:", r.Serial);
  s += fmt::sprintf("%-20s%s\n", "Capacity:", zmoutput::SISizeText(r.Capacity));
  s += fmt::sprintf("%-20s%s\n", "State:", StateCell(r.State, r.Progress, r.Status));
  s += fmt::sprintf("%-20s%s\n", "Device Path:", r.Devpath);
  s += fmt::sprintf("%-20s%s\n", "Numa Node:", r.Numa);
  s += AttrLines(r.Attrs);
  s += fmt::sprintf("%-20s\n", "SMART Log:");
  if (r.SMARTLog) {
    for (const auto& kv : *r.SMARTLog) s += fmt::sprintf("%20s%-*s : %-*s\n", "", 40, kv.K, 30, kv.V);
  } else {
    s += fmt::sprintf("%20s%s\n", "", "not available");
  }
  return s;
}

Json ToJson(const DriveGroupDescribeResult& r) {
  Json j = Json::EmptyObject();
  j.Add("DgId", r.DgId);
  j.Add("Mode", r.Mode);
  j.Add("Capacity", r.Capacity);
  j.Add("Free", r.Free);
  j.Add("Used", r.Used);
  j.Add("State", r.State);
  j.Add("Progress", r.Progress);
  j.Add("Status", r.Status);
  j.Add("PdIds", Json::List(&r.PdIds));
  j.Add("NumOfVds", r.NumOfVds);
  j.Add("Attrs", AttrsJson(r.Attrs));
  return j;
}

// Sizes use LongSizeText here, while physical drive capacity uses SISizeText.
std::string DriveGroupText(const DriveGroupDescribeResult& r) {
  std::string s;
  s += fmt::sprintf("%-20s%d\n", "DG ID:", r.DgId);
  s += fmt::sprintf("%-20s%s\n", "Mode:", r.Mode);
  s += fmt::sprintf("%-20s%s\n", "Capacity:", zmoutput::LongSizeText(r.Capacity));
  s += fmt::sprintf("%-20s%s\n", "Free Space:", zmoutput::LongSizeText(r.Free));
  s += fmt::sprintf("%-20s%s\n", "Used Space:", zmoutput::LongSizeText(r.Used));
  s += fmt::sprintf("%-20s%s\n", "State:", StateCell(r.State, r.Progress, r.Status));
  s += fmt::sprintf("%-20s%s\n", "PD IDs:", ListText(r.PdIds));
  s += fmt::sprintf("%-20s%d\n", "Number of VDs:", r.NumOfVds);
  s += AttrLines(r.Attrs);
  return s;
}

// Exported is always an array, empty for md VDs or VDs without targets, and is never left out.
Json ToJson(const VirtualDriveDescribeResult& r) {
  Json j = Json::EmptyObject();
  j.Add("VdId", r.VdId);
  j.Add("DgId", r.DgId);
  j.Add("Model", r.Model);
  j.Add("NQN", r.NQN);
  j.Add("DevicePath", r.DevicePath);
  j.Add("Size", r.Size);
  j.Add("State", r.State);
  j.Add("Description", r.Description);
  Json::Array a;
  for (const auto& t : r.Exported) {
    Json e = Json::EmptyObject();
    e.Add("Port", t.Port);
    e.Add("TransportType", t.TransType);
    e.Add("Address", t.Address);
    e.Add("Interface", t.Interface);
    e.Add("AddressFamily", t.AddrFamily);
    e.Add("ServiceId", t.ServiceId);
    a.push_back(std::move(e));
  }
  j.Add("Exported", Json(std::move(a)));
  return j;
}

// ---- LED settings ----

namespace {

// Any value other than on or blink is shown as "off".
std::string StateText(int s) {
  switch (s) {
    case ::zmapi::LS_ON: return "on";
    case ::zmapi::LS_BLINK: return "blink";
    default: return "off";
  }
}

// Pattern numbers without a case here are named "unknown".
std::string PatternName(int p) {
  switch (p) {
    case ::zmapi::LP_NORMAL: return "normal";
    case ::zmapi::LP_FAILURE: return "failure";
    case ::zmapi::LP_REBUILD: return "rebuild";
    case ::zmapi::LP_LOCATE: return "locate";
    case ::zmapi::LP_HOTSPARE: return "hotspare";
    case ::zmapi::LP_MISSING: return "missing";
    default: return "unknown";
  }
}

// At least two hex digits: 10 gives "0x0a", 300 gives "0x12c".
std::string Hex2(uint32_t v) { return fmt::format("0x{:02x}", v); }

// A key missing from the map reads as 0.
uint32_t Entry(const google::protobuf::Map<int32_t, uint32_t>& m, int32_t k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

// True when the text, written plain, would read back as something other
// than this string: empty, a boolean or null word, or a number.
bool NeedsQuotes(const std::string& s) {
  if (s.empty()) return true;
  std::string l = s;
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char* kWords[] = {"y", "yes", "n", "no", "true", "false", "on", "off", "null", "~"};
  for (const char* w : kWords) {
    if (l == w) return true;
  }
  // Numbers: decimal, hexadecimal, octal, floating point, infinity, NaN.
  if (l == ".inf" || l == "-.inf" || l == "+.inf" || l == ".nan") return true;
  // One leading sign is skipped before the number checks: "-12" and "+.5" are tested from the
  // digit or dot.
  size_t i = (l[0] == '-' || l[0] == '+') ? 1 : 0;
  if (i < l.size()) {
    // Hex counts only with at least one digit after "0x", and all of them hex: "0x1f" is quoted,
    // "0x" alone is not caught here.
    bool hex = l.compare(i, 2, "0x") == 0 && l.size() > i + 2 &&
               std::all_of(l.begin() + static_cast<long>(i) + 2, l.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    bool oct = l.compare(i, 2, "0o") == 0 && l.size() > i + 2;
    // A leading digit, or a dot followed by more text, starts the number check.
    bool num = std::isdigit(static_cast<unsigned char>(l[i])) || (l[i] == '.' && i + 1 < l.size());
    if (hex || oct) return true;
    if (num) {
      bool digits = false, ok = true;
      // Only digits, '.', 'e', '-', '+' and '_' may follow, and at least one digit is needed.
      // "1e5" and "1.2.3" are quoted, "12ab" is not by this rule.
      for (size_t k = i; k < l.size() && ok; ++k) {
        char c = l[k];
        if (std::isdigit(static_cast<unsigned char>(c))) {
          digits = true;
        } else if (c != '.' && c != 'e' && c != '-' && c != '+' && c != '_') {
          ok = false;
        }
      }
      if (ok && digits) return true;
    }
  }
  // Texts that are no plain scalar at all.
  static const std::string kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  // s is known to be non-empty here, so s[0], front and back are valid.
  if (kIndicators.find(s[0]) != std::string::npos || s.front() == ' ' || s.back() == ' ') return true;
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos || s.back() == ':') return true;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Plain text is returned as is. Otherwise it is double-quoted, with quotes, backslashes and common
// control characters escaped and other control bytes written as \xNN. Example: on becomes "on" in
// quotes.
std::string YamlString(const std::string& s) {
  if (!NeedsQuotes(s)) return s;
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string YamlBool(bool b) { return b ? "true" : "false"; }

}  // namespace

// Copies the service's LED settings into the display record, turning numbers into the hex and word
// forms that the YAML and JSON views print.
LedConfig ConvertLedConf(const ::zmapi::LedConfig& c) {
  LedConfig v;
  v.AutoImport = c.auto_import();
  v.Vendor = c.vendor();
  v.Product = c.product();
  v.EnabledCmd = c.enabled_cmd();
  v.InitAllLed = c.init_all_led();
  v.SlotIdOffset = c.slot_id_offset();
  v.UseConfAddr = c.use_conf_addr();
  v.UseConfPattern = c.use_conf_pattern();
  for (int i = 0; i < c.led_bdf_size(); ++i) {
    // A slot without a domain entry is in domain 0.
    uint64_t domain = i < c.led_domain_size() ? c.led_domain(i) : 0;
    // The domain is shifted left 24 bits and added to the BDF, then printed as 10 hex digits:
    // domain 1 and BDF 0x1234 give 0x0001001234.
    v.LedBdf.push_back(fmt::format("0x{:010x}", (domain << 24) + c.led_bdf(i)));
  }
  // State values are filled only when configured addresses are in use. Otherwise they stay at
  // their defaults.
  if (v.UseConfAddr) {
    v.State.Pwr = {Hex2(Entry(c.pwr_state(), 0)), Hex2(Entry(c.pwr_state(), 1)), Hex2(Entry(c.pwr_state(), 2))};
    v.State.Attn = {Hex2(Entry(c.attn_state(), 0)), Hex2(Entry(c.attn_state(), 1)), Hex2(Entry(c.attn_state(), 2))};
  }
  // Only the normal, failure, rebuild and locate patterns are shown here, and only when configured
  // patterns are in use.
  if (v.UseConfPattern) {
    auto pair = [&c](int k) {
      auto it = c.pattern().find(k);
      // A missing pattern entry shows both LEDs off.
      if (it == c.pattern().end()) return LedPairStatesEntry{"off", "off"};
      return LedPairStatesEntry{StateText(it->second.pwr()), StateText(it->second.attn())};
    };
    v.Pattern.Normal = pair(::zmapi::LP_NORMAL);
    v.Pattern.Failure = pair(::zmapi::LP_FAILURE);
    v.Pattern.Rebuild = pair(::zmapi::LP_REBUILD);
    v.Pattern.Locate = pair(::zmapi::LP_LOCATE);
  }
  // Special patterns are walked in sorted key order, and each is stored under its pattern name.
  for (const auto& [k, steps] : mdutil::Sorted(c.special_pattern())) {
    std::vector<LedSpecialPatternStep> out;
    for (const auto& s : steps->pattern_steps()) {
      // LED types other than power and attention are shown as "unknown".
      std::string type = s.type() == ::zmapi::LT_PWR ? "pwr" : s.type() == ::zmapi::LT_ATTN ? "attn" : "unknown";
      out.push_back({type, StateText(s.stat()), s.ms()});
    }
    v.SpecialPattern[PatternName(k)] = std::move(out);
  }
  return v;
}

// kv writes "key: value" and key writes a heading for a nested block. Each level is indented two
// more spaces. Empty lists and maps are written inline as [] and {}.
std::string LedConfYAML(const LedConfig& v) {
  std::string y;
  auto kv = [&y](int indent, const std::string& k, const std::string& val) {
    y += std::string(static_cast<size_t>(indent), ' ') + k + ": " + val + "\n";
  };
  auto key = [&y](int indent, const std::string& k) { y += std::string(static_cast<size_t>(indent), ' ') + k + ":\n"; };
  kv(0, "auto_import", YamlBool(v.AutoImport));
  kv(0, "vendor", YamlString(v.Vendor));
  kv(0, "product", YamlString(v.Product));
  kv(0, "enabled_cmd", YamlString(v.EnabledCmd));
  kv(0, "init_all_led", YamlBool(v.InitAllLed));
  kv(0, "slot_id_offset", std::to_string(v.SlotIdOffset));
  kv(0, "use_conf_addr", YamlBool(v.UseConfAddr));
  kv(0, "use_conf_pattern", YamlBool(v.UseConfPattern));
  if (v.LedBdf.empty()) {
    kv(0, "led_bdf", "[]");
  } else {
    key(0, "led_bdf");
    for (const auto& b : v.LedBdf) y += "- " + YamlString(b) + "\n";
  }
  key(0, "led_reg");
  // The register and state blocks are always written, with whatever the record holds.
  for (const auto& [name, e] : {std::pair{"pwr", v.Reg.Pwr}, std::pair{"attn", v.Reg.Attn}}) {
    key(2, name);
    kv(4, "addr", YamlString(e.Addr));
    kv(4, "mask", YamlString(e.Mask));
  }
  key(0, "led_state");
  for (const auto& [name, e] : {std::pair{"pwr", v.State.Pwr}, std::pair{"attn", v.State.Attn}}) {
    key(2, name);
    kv(4, "off", YamlString(e.Off));
    kv(4, "on", YamlString(e.On));
    kv(4, "blink", YamlString(e.Blink));
  }
  key(0, "led_pattern");
  for (const auto& [name, e] : {std::pair{"normal", v.Pattern.Normal}, std::pair{"failure", v.Pattern.Failure},
                                std::pair{"rebuild", v.Pattern.Rebuild}, std::pair{"locate", v.Pattern.Locate}}) {
    key(2, name);
    kv(4, "pwr", YamlString(e.Pwr));
    kv(4, "attn", YamlString(e.Attn));
  }
  if (v.SpecialPattern.empty()) {
    kv(0, "special_pattern", "{}");
  } else {
    key(0, "special_pattern");
    for (const auto& [name, steps] : v.SpecialPattern) {
      if (steps.empty()) {
        kv(2, name, "[]");
        continue;
      }
      key(2, name);
      for (const auto& s : steps) {
        // "  - " is four characters wide, so the stat and ms lines at indent 4 line up under
        // led_type as keys of the same item.
        y += "  - led_type: " + YamlString(s.LedType) + "\n";
        kv(4, "stat", YamlString(s.Stat));
        kv(4, "ms", std::to_string(s.Ms));
      }
    }
  }
  return y;
}

// Builds nested objects that mirror the YAML layout, with SpecialPattern as an object of step
// arrays in the record's map order.
Json ToJson(const LedConfig& v) {
  auto reg = [](const LedRegEntry& e) {
    Json j = Json::EmptyObject();
    j.Add("Addr", e.Addr);
    j.Add("Mask", e.Mask);
    return j;
  };
  auto st = [](const LedStateEntry& e) {
    Json j = Json::EmptyObject();
    j.Add("Off", e.Off);
    j.Add("On", e.On);
    j.Add("Blink", e.Blink);
    return j;
  };
  auto pair = [](const LedPairStatesEntry& e) {
    Json j = Json::EmptyObject();
    j.Add("Pwr", e.Pwr);
    j.Add("Attn", e.Attn);
    return j;
  };
  Json j = Json::EmptyObject();
  j.Add("AutoImport", v.AutoImport);
  j.Add("Vendor", v.Vendor);
  j.Add("Product", v.Product);
  j.Add("EnabledCmd", v.EnabledCmd);
  j.Add("InitAllLed", v.InitAllLed);
  j.Add("SlotIdOffset", v.SlotIdOffset);
  j.Add("UseConfAddr", v.UseConfAddr);
  j.Add("UseConfPattern", v.UseConfPattern);
  j.Add("LedBdf", Json::List(&v.LedBdf));
  Json r = Json::EmptyObject();
  r.Add("Pwr", reg(v.Reg.Pwr));
  r.Add("Attn", reg(v.Reg.Attn));
  j.Add("Reg", r);
  Json s = Json::EmptyObject();
  s.Add("Pwr", st(v.State.Pwr));
  s.Add("Attn", st(v.State.Attn));
  j.Add("State", s);
  Json p = Json::EmptyObject();
  p.Add("Normal", pair(v.Pattern.Normal));
  p.Add("Failure", pair(v.Pattern.Failure));
  p.Add("Rebuild", pair(v.Pattern.Rebuild));
  p.Add("Locate", pair(v.Pattern.Locate));
  j.Add("Pattern", p);
  Json sp = Json::EmptyObject();
  for (const auto& [name, steps] : v.SpecialPattern) {
    Json::Array a;
    for (const auto& step : steps) {
      Json e = Json::EmptyObject();
      e.Add("LedType", step.LedType);
      e.Add("Stat", step.Stat);
      e.Add("Ms", step.Ms);
      a.push_back(std::move(e));
    }
    sp.Add(name, Json(std::move(a)));
  }
  j.Add("SpecialPattern", sp);
  return j;
}

// The count line is always written. The GUID heading and list follow only when there is at least
// one key.
std::string SedText(const ::zmapi::SedDescribeReply& r) {
  std::string s = fmt::sprintf("Totally %d SED keys.\n", r.guids_size());
  if (r.guids_size() > 0) {
    s += "Device GUIDs:\n";
    for (const auto& g : r.guids()) s += fmt::sprintf("    %s\n", g);
  }
  return s;
}

// ---- consistency check ----

std::string CCSubTaskStatus(const CCSubTask& t) {
  // The checks run in order: aborted wins, both epochs 0 means pending, and a start without an end
  // means checking. Everything else, including any set end time, is completed.
  if (t.Aborted) return "Aborted";
  if (t.StartedEpoch == 0 && t.EndEpoch == 0) return "Pending";
  if (t.StartedEpoch > 0 && t.EndEpoch == 0) {
    // A sweep of length 0 has nothing left to check: 0.00%, never NaN.
    double pct = t.EndPos == 0 ? 0.0 : static_cast<double>(t.CurPos) * 100.0 / static_cast<double>(t.EndPos);
    // 250 of 1000 positions gives "Checking (progress: 25.00%)".
    return fmt::sprintf("Checking (progress: %.2f%%)", pct);
  }
  return "Completed";
}

Json ToJson(const CCResult& r) {
  Json j = Json::EmptyObject();
  j.Add("ScheduleMode", r.ScheduleMode);
  j.Add("ScheduleBaseTime", r.ScheduleBaseTime);
  j.Add("ExcludedDgs", Json::List(&r.ExcludedDgs));
  j.Add("Policy", r.Policy);
  j.Add("NextScheduleTime", r.NextScheduleTime);
  Json t = Json::EmptyObject();
  t.Add("Running", r.CurrentTask.Running);
  t.Add("StartedEpoch", r.CurrentTask.StartedEpoch);
  t.Add("EndEpoch", r.CurrentTask.EndEpoch);
  t.Add("Policy", r.CurrentTask.Policy);
  t.Add("CurIdx", r.CurrentTask.CurIdx);
  Json::Array subs;
  for (const auto& s : r.CurrentTask.SubTasks) {
    Json e = Json::EmptyObject();
    e.Add("DgId", s.DgId);
    e.Add("CurPos", s.CurPos);
    e.Add("EndPos", s.EndPos);
    e.Add("StartedEpoch", s.StartedEpoch);
    e.Add("EndEpoch", s.EndEpoch);
    e.Add("Aborted", s.Aborted);
    subs.push_back(std::move(e));
  }
  t.Add("SubTasks", Json(std::move(subs)));
  j.Add("CurrentTask", t);
  return j;
}

// The schedule lines are always written. The current task with its per-DG lines is added only
// while it runs, and an unset start or end time prints as empty.
std::string CCResultText(const CCResult& r) {
  std::string s;
  s += fmt::sprintf("%-20s%s\n", "Schedule Mode:", r.ScheduleMode);
  s += fmt::sprintf("%-20s%s\n", "Schedule Base:", TimeToString(r.ScheduleBaseTime));
  s += fmt::sprintf("%-20s%s\n", "Excluded DGs:", ListText(r.ExcludedDgs));
  s += fmt::sprintf("%-20s%s\n", "Policy:", r.Policy);
  s += fmt::sprintf("%-20s%s\n", "Next Schedule:", TimeToString(r.NextScheduleTime));
  if (!r.CurrentTask.Running) return s;
  s += fmt::sprintf("%-20s%d DG(s)\n", "Current Task:", r.CurrentTask.SubTasks.size());
  for (const auto& t : r.CurrentTask.SubTasks) {
    s += fmt::sprintf("%-20s-DG%d: %s\n", "", t.DgId, CCSubTaskStatus(t));
    s += fmt::sprintf("%-20s\tStart Time: %s\n", "", TimeToString(t.StartedEpoch));
    s += fmt::sprintf("%-20s\tEnd Time: %s\n", "", TimeToString(t.EndEpoch));
  }
  return s;
}

// ---- commands ----

std::unique_ptr<cli::Command> NewDescribeCmd() {
  // Each subcommand's options live in a shared_ptr captured by both its pre_run and run lambdas.
  // Values parsed in pre_run therefore reach run, and they live as long as the command.
  auto c = cli::NewCommand("describe", {"desc"}, "Show details of a RAID component",
                           "Show details of a RAID component",
                           cli::Examples({{"Describe DG0", "zemractl describe drive_group 0"},
                                          {"Describe PD0", "zemractl describe physical_drive 0"},
                                          {"Describe LED config", "zemractl describe config led"},
                                          {"Describe VD1 from DG0", "zemractl describe virtual_drive 0 1"},
                                          {"Describe consistency check information",
                                           "zemractl describe consistency_check"}}));
  c->persistent_pre_run = zmutils::CommonCheck;

  auto dg = cli::NewCommand("drive_group <DG_ID>", {"dg"}, "Describe drive group information",
                            "Describe drive group information", "  # Describe DG0\n    zemractl describe dg 0");
  auto dgo = std::make_shared<DGOptions>();
  dg->pre_run = [dgo](cli::Command& cmd, const cli::Args& a) { return PreRunDG(cmd, a, dgo.get()); };
  dg->run = [dgo](cli::Command& cmd, const cli::Args&) { return RunDG(cmd, *dgo); };
  c->AddCommand(std::move(dg));

  auto vd = cli::NewCommand("virtual_drive <DG_ID> <VD_ID>", {"vd"}, "Describe virtual drive information",
                            "Describe virtual drive information",
                            "\n  # Describe VD1 from DG0\n    zemractl describe vd 0 1");
  auto vdo = std::make_shared<VirtualDriveDescribeOptions>();
  vd->pre_run = [vdo](cli::Command& cmd, const cli::Args& a) { return PreRunVD(cmd, a, vdo.get()); };
  vd->run = [vdo](cli::Command& cmd, const cli::Args&) { return RunVD(cmd, *vdo); };
  c->AddCommand(std::move(vd));

  auto pd = cli::NewCommand("physical_drive <PD_ID>", {"pd"}, "Describe physical drive", "Describe physical drive",
                            "  # Describe PD0\n    zemractl describe pd 0");
  auto pdo = std::make_shared<PDOptions>();
  pd->pre_run = [pdo](cli::Command& cmd, const cli::Args& a) { return PreRunPD(cmd, a, pdo.get()); };
  pd->run = [pdo](cli::Command& cmd, const cli::Args&) { return RunPD(cmd, *pdo); };
  c->AddCommand(std::move(pd));

  auto conf = cli::NewCommand("config <config_name>", {"conf"}, "Describe config information",
                              "Describe config information",
                              "  # Describe LED config\n    zemractl describe config led\n"
                              "  # Describe SED key\n    zemractl describe config sed\n");
  auto co = std::make_shared<ConfigOptions>();
  // max_args caps config at one name, and PreRunConfig requires at least one, so exactly one is
  // accepted.
  conf->max_args = 1;
  conf->pre_run = [co](cli::Command& cmd, const cli::Args& a) { return PreRunConfig(cmd, a, co.get()); };
  conf->run = [co](cli::Command& cmd, const cli::Args&) { return RunConfig(cmd, *co); };
  c->AddCommand(std::move(conf));

  auto cc = cli::NewCommand("consistency_check", {"cc"}, "Describe consistency check information",
                            "Describe consistency check information",
                            "  # Describe consistency check information\n    zemractl describe cc");
  // consistency_check has no pre_run, and max_args 0 refuses any argument.
  cc->run = [](cli::Command& cmd, const cli::Args&) { return RunCC(cmd); };
  cc->max_args = 0;
  c->AddCommand(std::move(cc));
  return c;
}

}  // namespace zemractl::describe
