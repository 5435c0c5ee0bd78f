/*
 * Implements the list subcommands for NVMe drives, physical drives, drive groups, virtual drives
 * and events. Each one is a cli::Command whose pre_run checks flags into a shared options struct
 * and whose run queries the data and prints it. Drive, group and VD listings merge rows from a
 * zmapi service call with rows read from the md config under an MDLock. They then stable-sort the
 * rows and hand them to Output, which passes a JSON list and a table printer to
 * OutputCommandResult. Events are decoded from raw reply bytes into views, and their
 * "[time][severity] message" lines are made only when printed or stored in JSON records.
 */
#include "zemractl/internal/subcmd/list/list.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "zemractl/internal/mdutil/mdutil.h"
#include "zemractl/internal/subcmd/list/event_reply.h"
#include "zemractl/internal/zmapi/call.h"
#include "zemractl/internal/zmoutput/output.h"
#include "zemractl/internal/zmoutput/sanitize.h"
#include "zemractl/internal/zmoutput/size.h"
#include "zemractl/internal/zmoutput/states.h"
#include "zemractl/internal/zmoutput/states_pb.h"
#include "zemractl/internal/zmoutput/timetext.h"
#include "zemractl/pkg/common/args.h"
#include "zemractl/pkg/common/settings.h"

namespace zemractl::list {
namespace {

using zmoutput::Cell;
using zmoutput::Json;

// Any negative node prints as N/A, not only the -1 default; node 0 prints as "0".
std::string NumaText(int32_t n) { return n < 0 ? "N/A" : std::to_string(n); }
// Only exactly -1 becomes N/A; other negative ids print as numbers, so -2 gives "-2".
std::string IdOrNA(int32_t id) { return id == -1 ? "N/A" : std::to_string(id); }

// Byte length of the longest text, or 0 for an empty list; callers pass the result to Output as
// row_limit.
size_t Longest(const std::vector<std::string>& texts) {
  size_t n = 0;
  for (const auto& t : texts) n = std::max(n, t.size());
  return n;
}

// A finished listing: the result line, then the JSON list or the printer.
template <typename R>
Error Output(cli::Command& cmd, const zmoutput::Record<R>& record, const std::vector<R>& rows,
             const char* none_text, int row_limit) {
  // The printer writes only to the error stream when there are no rows, so an empty listing still
  // reports success; Output itself never returns an error.
  zmoutput::OutputCommandResult(cmd, Error(), record.JsonList(rows), [&] {
    if (rows.empty()) {
      zmoutput::Err() << none_text << std::flush;
      return;
    }
    zmoutput::PrintTable(record.Table(rows), row_limit, false);
  });
  return Error();
}

// Reports the error through the common result path and returns that same error, so callers can
// write return Fail(...) directly.
Error Fail(cli::Command& cmd, const Error& e) {
  zmoutput::OutputCommandResult(cmd, e);
  return e;
}

Error NoArgs(cli::Command& cmd, const cli::Args& args) {
  if (!args.empty()) return Fail(cmd, zmoutput::SyntaxError("Requires no argument"));
  return Error();
}

// Drive-group ids from a --dg-id list: above 3 are md groups.
Error SplitDgIds(const std::vector<std::string>& values, std::vector<int32_t>* service,
                 std::vector<int32_t>* md) {
  std::vector<int32_t> ids;
  // Ranges are expanded first, so "0,5" gives service {0} and md {5}; on a parse error this
  // returns before pushing anything into either out vector.
  if (Error e = common::ParseRangedStr2Int32(values, &ids)) return e;
  for (int32_t id : ids) (id > 3 ? md : service)->push_back(id);
  return Error();
}

bool Contains(const std::vector<int32_t>& v, int32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// ---- nvme_drive ----

struct NVMeDriveListOptions {
  cli::Flag* numa = nullptr;
};

// Lists NVMe drives that are not yet bound, optionally only on one NUMA node, ordered by device
// path.
Error RunNVMe(cli::Command& cmd, const NVMeDriveListOptions& o) {
  ::zmapi::NVMeDriveListReply reply;
  if (Error e = zmapi::Call(&zmapi::Client::NVMeDriveList, ::zmapi::NVMeDriveListRequest(), &reply)) {
    return Fail(cmd, e);
  }
  const int32_t numa = o.numa->int_value();
  std::vector<NVMeDrive> rows;
  for (const auto& d : reply.nvme_drives()) {
    // Drives flagged binded are left out, so only unbound drives appear.
    if (d.binded()) continue;
    // The -1 default of --numa-node turns this filter off; a non-negative value keeps exact
    // matches only.
    if (numa >= 0 && numa != d.numa_node()) continue;
    NVMeDrive r;
    r.DevPath = d.dev_path();
    // Trailing blanks are trimmed from the text fields, so padded identifiers print without the
    // padding.
    r.Model = mdutil::TrimRightBlanks(d.model());
    r.Serial = mdutil::TrimRightBlanks(d.serial());
    r.NQN = mdutil::TrimRightBlanks(d.nqn());
    r.Nsid = d.nsid();
    r.Capacity = d.capacity();
    r.Numa = NumaText(d.numa_node());
    r.Address = d.address();
    rows.push_back(std::move(r));
  }
  // stable_sort keeps the service's order for rows with equal paths.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.DevPath < b.DevPath; });
  std::vector<std::string> nqns;
  for (const auto& r : rows) nqns.push_back(r.NQN);
  // The length of the longest NQN is passed as row_limit.
  return Output(cmd, NVMeDriveRecord(), rows, "No NVMe drives can be listed\n", static_cast<int>(Longest(nqns)));
}

// ---- physical_drive ----

struct PhysicalDriveListOptions {
  // The flag pointers are filled by NewListPhysicalDriveCmd; all is derived in PreRunPD and read
  // in RunPD.
  cli::Flag *dg = nullptr, *numa = nullptr, *free = nullptr, *locating = nullptr;
  bool all = true;
};

// Rejects positional arguments and rejects --free together with a DG id; all stays true only when
// neither --dg-id nor --free narrows the request.
Error PreRunPD(cli::Command& cmd, const cli::Args& args, PhysicalDriveListOptions* o) {
  if (Error e = NoArgs(cmd, args)) return e;
  // Reset before it is derived, so the value depends only on this invocation's flags and not on an
  // earlier run through the shared options.
  o->all = true;
  const int32_t dg = o->dg->int_value();
  if (o->free->bool_value() && dg != -1) {
    return Fail(cmd, zmoutput::SyntaxError("Cannot specify DG when listing free PDs"));
  }
  if (dg != -1) o->all = false;
  if (o->free->bool_value()) o->all = false;
  return Error();
}

// Builds PD rows from two sources: the service for DG ids below 4, including the -1 default, and
// the md config unless --free or --locating is set.
Error RunPD(cli::Command& cmd, const PhysicalDriveListOptions& o) {
  const int32_t dg = o.dg->int_value();
  const int32_t numa = o.numa->int_value();
  const bool free = o.free->bool_value(), locating = o.locating->bool_value();
  std::vector<PhysicalDrive> rows;
  // An md DG id, above 3, skips the service call entirely.
  if (dg < 4) {
    ::zmapi::PhysicalDriveListRequest req;
    req.set_dg_id(dg);
    req.set_all(o.all);
    req.set_free(free);
    ::zmapi::PhysicalDriveListReply reply;
    if (Error e = zmapi::Call(&zmapi::Client::PhysicalDriveList, req, &reply)) return Fail(cmd, e);
    for (const auto& p : reply.physical_drives()) {
      // --locating and --numa-node are applied client-side to the rows the service returned.
      if (locating && !p.is_locating()) continue;
      if (numa >= 0 && numa != p.numa_node()) continue;
      PhysicalDrive r;
      r.PdId = p.pd_id();
      r.DgId = IdOrNA(p.dg_id());
      r.Devpath = p.devpath();
      r.Guid = mdutil::TrimRightBlanks(p.guid());
      r.Model = mdutil::TrimRightBlanks(p.model());
      r.Serial = mdutil::TrimRightBlanks(p.serial());
      // Sector count times 512 gives bytes, so 1000 sectors give 512000.
      r.Capacity = p.sector_num() * 512;
      r.SlotId = IdOrNA(p.slot_id());
      // State, progress and status are kept as separate fields for JSON; the table joins them
      // through PDStateCell.
      zmoutput::StateTriple st = zmoutput::GetPDAState(p);
      r.State = st.state;
      r.Progress = st.progress;
      r.Status = st.status;
      r.Numa = NumaText(p.numa_node());
      rows.push_back(std::move(r));
    }
  }
  // With --free or --locating set, md PDs are not listed at all, since neither filter is applied
  // to them.
  if (!free && !locating) {
    // The lock is held from here to the end of this block, covering both the config read and the
    // row building.
    mdutil::MDLock lock;
    ::zmapi::MDConfig md;
    // A nonzero result from LoadMDConfig means failure here, and it aborts the whole listing even
    // if service rows were already gathered.
    if (mdutil::LoadMDConfig(&md)) return Fail(cmd, zmoutput::GeneralError("Failed to load MD config"));
    // Only an md DG id is checked against the config; a missing service id such as 2 is not an
    // error.
    if (dg > 3 && md.dg_map().count(static_cast<uint32_t>(dg)) == 0) {
      return Fail(cmd, zmoutput::NonExistError("DG%d not found", dg));
    }
    for (const auto& [id, pp] : mdutil::Sorted(md.pd_map())) {
      const auto& p = *pp;
      // With -1 every md PD is kept; otherwise only the PDs whose dg_id equals the flag.
      if (dg != -1 && p.dg_id() != dg) continue;
      PhysicalDrive r;
      r.PdId = static_cast<uint32_t>(p.id());
      r.Guid = mdutil::TrimSpace(p.guid());
      // A nonzero result means no device path was found, and the path is cleared rather than left
      // partly filled.
      if (mdutil::GetNvmeDevicePath(r.Guid, &r.Devpath)) r.Devpath.clear();
      r.DgId = IdOrNA(p.dg_id());
      r.Model = mdutil::TrimRightBlanks(p.model());
      r.SlotId = p.slot_id();
      r.Capacity = p.capacity();
      auto g = md.dg_map().find(static_cast<uint32_t>(p.dg_id()));
      // A PD whose DG is not in the config has its state computed with a null group.
      r.State = mdutil::GetPDState(g == md.dg_map().end() ? nullptr : &g->second, r.Guid);
      rows.push_back(std::move(r));
    }
  }
  // Service and md rows are merged by PD id; stable_sort keeps service rows ahead of md rows that
  // have the same id.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.PdId < b.PdId; });
  std::vector<std::string> guids;
  for (const auto& r : rows) guids.push_back(r.Guid);
  // The length of the longest GUID is passed as row_limit.
  return Output(cmd, PhysicalDriveRecord(), rows, "No PDs can be listed\n", static_cast<int>(Longest(guids)));
}

// ---- drive_group ----

struct DriveGroupListOptions {
  cli::Flag* dg = nullptr;
  bool all = true;
  // service holds DG ids up to 3 and md holds the ids above 3; both are filled only when --dg-id
  // is given.
  std::vector<int32_t> service, md;
};

Error PreRunDG(cli::Command& cmd, const cli::Args& args, DriveGroupListOptions* o) {
  if (Error e = NoArgs(cmd, args)) return e;
  // Any explicit --dg-id turns all off, and the given ids are then split between service and md.
  o->all = !o->dg->changed();
  o->service.clear();
  o->md.clear();
  if (!o->all) {
    if (Error e = SplitDgIds(o->dg->list_value(), &o->service, &o->md)) {
      return Fail(cmd, zmoutput::SyntaxError("Specified DG ID in incorrect format: %s", e.message()));
    }
  }
  return Error();
}

// Merges service DGs and md DGs, each filtered by the ids parsed in PreRunDG, and orders the
// result by DG id.
Error RunDG(cli::Command& cmd, const DriveGroupListOptions& o) {
  std::vector<DriveGroup> rows;
  // When only md ids are given, the service is not queried.
  if (o.all || !o.service.empty()) {
    ::zmapi::DriveGroupListRequest req;
    for (int32_t id : o.service) req.add_dg_ids(id);
    // When all is true the id list sent is empty, because the ids are parsed only when all is
    // false.
    req.set_all(o.all);
    ::zmapi::DriveGroupListReply reply;
    if (Error e = zmapi::Call(&zmapi::Client::DriveGroupList, req, &reply)) return Fail(cmd, e);
    for (const auto& g : reply.drive_groups()) {
      DriveGroup r;
      r.DgId = g.dg_id();
      // The mode's enum name goes through TransformState; an empty result prints as UNKNOWN.
      r.Mode = zmoutput::TransformState(::zmapi::DriveGroupMode_Name(g.mode()));
      if (r.Mode.empty()) r.Mode = "UNKNOWN";
      r.VdNum = g.vd_num();
      // Block counts times 4096 give bytes, so 10 blocks give 40960.
      r.Capacity = g.block_num() * 4096;
      r.Free = g.free_block_num() * 4096;
      r.Used = g.used_block_num() * 4096;
      zmoutput::StateTriple st = zmoutput::GetDGAState(g);
      r.State = st.state;
      r.Progress = st.progress;
      r.Status = st.status;
      rows.push_back(std::move(r));
    }
  }
  {
    // The md config is read even when only service ids were given; md is then empty, so the filter
    // below drops every md group.
    mdutil::MDLock lock;
    ::zmapi::MDConfig md;
    // Unlike RunPD, a failed load is not an error here: the listing simply has no md rows.
    if (!mdutil::LoadMDConfig(&md)) {
      for (const auto& [id, gp] : mdutil::Sorted(md.dg_map())) {
        const auto& g = *gp;
        // With all set, every md group is listed; otherwise only the ids in the md list.
        if (!o.all && !Contains(o.md, static_cast<int32_t>(id))) continue;
        DriveGroup r;
        r.DgId = g.id();
        r.Mode = g.mode();
        r.VdNum = g.vds_size();
        r.Capacity = g.capacity();
        // md groups are reported as fully used, with Free 0 and Used equal to the capacity.
        r.Free = 0;
        r.Used = g.capacity();
        r.State = mdutil::GetDGState(g);
        rows.push_back(std::move(r));
      }
    }
  }
  // stable_sort keeps service rows ahead of md rows that have the same DG id.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.DgId < b.DgId; });
  return Output(cmd, DriveGroupRecord(), rows, "No DGs can be listed\n", 0);
}

// ---- virtual_drive ----

struct VirtualDriveListOptions {
  cli::Flag *dg = nullptr, *vd = nullptr;
  // all is true only when neither --dg-id nor --vd-id was given; all_dgs and all_vds each track
  // one flag.
  bool all = true, all_dgs = true, all_vds = true;
  std::vector<int32_t> service, md, vds;
};

// Resets every derived field, then, for each flag passed, clears all and the matching all_dgs or
// all_vds and parses that flag's ids; a bad list fails with a syntax error that carries the parse
// message.
Error PreRunVD(cli::Command& cmd, const cli::Args& args, VirtualDriveListOptions* o) {
  if (Error e = NoArgs(cmd, args)) return e;
  o->all = o->all_dgs = o->all_vds = true;
  o->service.clear();
  o->md.clear();
  o->vds.clear();
  if (o->dg->changed()) {
    o->all = o->all_dgs = false;
    if (Error e = SplitDgIds(o->dg->list_value(), &o->service, &o->md)) {
      return Fail(cmd, zmoutput::SyntaxError("Specified DG ID in incorrect format: %s", e.message()));
    }
  }
  if (o->vd->changed()) {
    o->all = o->all_vds = false;
    if (Error e = common::ParseRangedStr2Int32(o->vd->list_value(), &o->vds)) {
      return Fail(cmd, zmoutput::SyntaxError("Specified VD ID in incorrect format: %s", e.message()));
    }
  }
  return Error();
}

// The md array state of a virtual drive, with the sync progress while it rebuilds.
std::string MDVDState(const std::string& uuid) {
  mdutil::MD info;
  // A failed lookup by uuid reads as OFFLINE.
  if (mdutil::GetMDInfoByUUID(uuid, &info)) return "OFFLINE";
  // Two decimals are shown, so a sync status of 37.5 gives "REBUILD (37.50%)".
  if (info.State == "REBUILD") return fmt::sprintf("%s (%2.2f%%)", info.State, info.SyncStatus);
  return info.State;
}

// Collects VDs from the service and from md groups, filtered by DG and VD ids, and orders them by
// DG id.
Error RunVD(cli::Command& cmd, const VirtualDriveListOptions& o) {
  std::vector<VirtualDrive> rows;
  // Passing only --vd-id keeps all_dgs true, so both sources are queried and each one filters by
  // VD id.
  if (o.all_dgs || !o.service.empty()) {
    ::zmapi::VirtualDriveListRequest req;
    for (int32_t id : o.service) req.add_dg_ids(id);
    for (int32_t id : o.vds) req.add_vd_ids(id);
    // all is false whenever either flag was passed; the DG and VD id lists are sent along with it.
    req.set_all(o.all);
    ::zmapi::VirtualDriveListReply reply;
    if (Error e = zmapi::Call(&zmapi::Client::VirtualDriveList, req, &reply)) return Fail(cmd, e);
    for (const auto& v : reply.virtual_drives()) {
      VirtualDrive r;
      r.VdId = v.vd_id();
      r.DgId = v.dg_id();
      r.Size = v.block_num() * 4096;
      r.DevPath = v.dev_path();
      // If the transformed enum name is empty, the raw state number is printed instead.
      r.State = zmoutput::TransformState(::zmapi::DriveGroupState_Name(v.state()));
      if (r.State.empty()) r.State = std::to_string(v.state());
      r.Exported = v.exported();
      rows.push_back(std::move(r));
    }
  }
  // md groups are read when all DGs are wanted or when md ids were given.
  if (o.all_dgs || !o.md.empty()) {
    mdutil::MDLock lock;
    ::zmapi::MDConfig md;
    // As in RunDG, a failed config load only leaves out the md rows.
    if (!mdutil::LoadMDConfig(&md)) {
      for (const auto& [id, g] : mdutil::Sorted(md.dg_map())) {
        if (!o.all_dgs && !Contains(o.md, static_cast<int32_t>(id))) continue;
        for (const auto& [vid, vp] : mdutil::Sorted(g->vds())) {
          const auto& v = *vp;
          // When --vd-id was given, VDs of every matching md group are filtered by VD id alone,
          // whatever their DG.
          if (!o.all_vds && !Contains(o.vds, v.id())) continue;
          VirtualDrive r;
          r.VdId = v.id();
          r.DgId = v.dg_id();
          r.Size = v.capacity();
          // Device path and state both come from the md array found by the VD's md uuid.
          r.DevPath = mdutil::MDDevPathByUUID(v.md_uuid());
          r.State = MDVDState(v.md_uuid());
          // md VDs are always reported as not exported.
          r.Exported = false;
          rows.push_back(std::move(r));
        }
      }
    }
  }
  // Sorted by DG id only, so within one DG the rows keep the order they were gathered in.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.DgId < b.DgId; });
  return Output(cmd, VirtualDriveRecord(), rows, "No VDs can be listed\n", 0);
}

// ---- event ----

struct EventListOptions {
  cli::Flag *severity = nullptr, *start = nullptr, *end = nullptr, *output = nullptr;
  // start_time and end_time are Unix seconds and level is the severity sent to the service;
  // PreRunEvent fills all three.
  uint64_t start_time = 0, end_time = 0;
  ::zmapi::EventSeverity level = ::zmapi::EVS_ALL;
};

std::string Lower(std::string s) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Redirects output before checking the other flags, then maps the severity without regard to case
// and works out the time window.
Error PreRunEvent(cli::Command& cmd, const cli::Args&, EventListOptions* o) {
  if (!o->output->string_value().empty()) {
    if (Error e = zmoutput::RedirectOutToFile(o->output->string_value())) return Fail(cmd, e);
  }
  // Lowercasing makes "WARN", "Warn" and "warn" equal; both "warn" and "warning" map to EVS_WARN.
  const std::string sev = Lower(o->severity->string_value());
  if (sev.empty()) {
    o->level = ::zmapi::EVS_ALL;
  } else if (sev == "info") {
    o->level = ::zmapi::EVS_INFO;
  } else if (sev == "warn" || sev == "warning") {
    o->level = ::zmapi::EVS_WARN;
  } else if (sev == "critical") {
    o->level = ::zmapi::EVS_CRITICAL;
  } else if (sev == "fatal") {
    o->level = ::zmapi::EVS_FATAL;
  } else {
    // The error shows the flag as typed, not the lowercased text.
    return Fail(cmd, zmoutput::SyntaxError("Unknown severity: %s", o->severity->string_value()));
  }
  const std::string kBad = "Parsing datetime \"%s\" as \"yyyy-MM-dd hh:mm:ss\" failed\n";
  const time_t now = time(nullptr);
  // An explicit empty value falls back to the default, just as a missing flag does.
  if (o->start->changed() && !o->start->string_value().empty()) {
    if (!ParseUTCDateTime(o->start->string_value(), &o->start_time)) {
      return Fail(cmd, zmoutput::SyntaxError(kBad, o->start->string_value()));
    }
  } else {
    struct tm tm {};
    localtime_r(&now, &tm);
    // The default start is one year before now in local time; mktime moves a day that does not
    // exist in the earlier year into the next month.
    tm.tm_year -= 1;
    // -1 lets mktime decide whether daylight saving applied a year ago, instead of reusing today's
    // setting.
    tm.tm_isdst = -1;
    time_t year_ago = mktime(&tm);
    // mktime returns -1 on failure, so any non-positive result falls back to 0.
    o->start_time = year_ago > 0 ? static_cast<uint64_t>(year_ago) : 0;
  }
  if (o->end->changed() && !o->end->string_value().empty()) {
    if (!ParseUTCDateTime(o->end->string_value(), &o->end_time)) {
      return Fail(cmd, zmoutput::SyntaxError(kBad, o->end->string_value()));
    }
  } else {
    // The default end is the current time.
    o->end_time = static_cast<uint64_t>(now);
  }
  return Error();
}

// Loads the localization map, fetches the events in the window as raw bytes, orders them by time,
// and then prints one line per event or builds JSON records.
Error RunEvent(cli::Command& cmd, const EventListOptions& o) {
  std::map<std::string, zmutils::ZemraEvent> l10n;
  // Without the templates no message can be rendered, so a failure stops the command after
  // printing the reason.
  if (Error e = zmutils::GetEventL10nMap(&l10n)) {
    zmoutput::Err() << "Get Event List failed: " << e.message() << "\n" << std::flush;
    return Fail(cmd, e);
  }
  ::zmapi::EventListRequest req;
  req.set_starttime(o.start_time);
  req.set_endtime(o.end_time);
  req.set_severity(o.level);
  // A list of every stored event can hold many thousands of rows: the reply
  // is read from its bytes in place, and only the printed texts are made.
  grpc::ByteBuffer bytes;
  if (Error e = zmapi::CallBytes("EventList", req, &bytes)) return Fail(cmd, e);
  std::string wire;
  EventListView view;
  // A failure either to join the buffer or to decode it is reported as a bad reply.
  if (!zmapi::JoinBytes(&bytes, &wire) || !ReadEventList(wire, &view)) return Fail(cmd, zmapi::BadReplyError());
  // The service sends the rows as stored, nearly always in this order.
  auto by_time = [](const EventRowView& a, const EventRowView& b) {
    // Ties on epoch are broken by id, so the order is total.
    return a.epoch != b.epoch ? a.epoch < b.epoch : a.id < b.id;
  };
  // The is_sorted check costs one pass and skips the sort in the common case.
  if (!std::is_sorted(view.rows.begin(), view.rows.end(), by_time))
    std::stable_sort(view.rows.begin(), view.rows.end(), by_time);
  // Most events share a few (code, version) pairs: each template is looked
  // up once; rows of one second share its time text.
  std::map<std::pair<uint64_t, uint64_t>, const std::string*> templates;
  // time_epoch and time_text cache the last second rendered; sorting by epoch makes equal seconds
  // adjacent, so runs of them reuse the text.
  uint64_t time_epoch = 0;
  std::string time_text;
  auto line = [&](const EventRowView& ev, const std::string& severity) {
    const std::string* tmpl = nullptr;
    if (ev.event_type != 0) {
      // try_emplace inserts a null placeholder once per pair; a template that is not found stays
      // cached as nullptr, so no pair is looked up twice.
      auto [t, added] = templates.try_emplace({ev.event_type, ev.message_version}, nullptr);
      if (added) t->second = EventTemplate(l10n, ev.event_type, ev.message_version);
      tmpl = t->second;
    }
    // The empty check forces rendering on the first row, whose epoch could match the initial 0.
    if (time_text.empty() || ev.epoch != time_epoch) {
      time_epoch = ev.epoch;
      time_text = zmoutput::LocalTimeText(static_cast<int64_t>(ev.epoch));
    }
    // Placeholders are resolved on demand through view.Find for this row.
    return EventLine(time_text, severity, ev.event_type, tmpl,
                     [&](std::string_view name) { return view.Find(ev, name); });
  };
  // The format setting chooses the path: JSON builds one EventInfo per row, text builds none.
  const bool json = common::GetSetting(common::kFormatKey) == "json";
  std::vector<EventInfo> rows;
  if (json) {
    rows.reserve(view.rows.size());
    for (const EventRowView& ev : view.rows) {
      EventInfo r;
      r.Id = ev.id;
      r.Epoch = ev.epoch;
      r.Severity = SeverityText(ev.severity);
      r.MessageVersion = ev.message_version;
      r.EventType = ev.event_type;
      // Message holds the whole formatted line, prefix included.
      r.Message = line(ev, r.Severity);
      rows.push_back(std::move(r));
    }
  }
  // The text form needs no records: each line is made as it is printed.
  zmoutput::OutputCommandResult(cmd, Error(), json ? EventInfoRecord().JsonList(rows) : Json(), [&] {
    if (view.rows.empty()) {
      zmoutput::Err() << "No events can be listed\n" << std::flush;
      return;
    }
    // Event texts carry values from the service: no terminal control sequences.
    // The lines go out in large writes.
    std::ostream& out = zmoutput::Out();
    std::string text;
    for (const EventRowView& ev : view.rows) {
      // Each line is sanitized before it is buffered.
      text += zmoutput::SanitizeTerminalText(line(ev, SeverityText(ev.severity)));
      text += '\n';
      // The buffer is written out once it reaches 1 MiB (1048576 bytes), which bounds memory while
      // keeping writes large.
      if (text.size() >= (size_t{1} << 20)) {
        out << text;
        text.clear();
      }
    }
    // Writes whatever remains, which may be empty.
    out << text;
  });
  return Error();
}

}  // namespace

// ---- records ----

static zmoutput::Cell SizeCell(uint64_t bytes) { return Cell::Text(zmoutput::SISizeText(bytes)); }

// Built on first use and shared by every later call; Capacity renders as SI size text.
const zmoutput::Record<NVMeDrive>& NVMeDriveRecord() {
  using R = NVMeDrive;
  using zmoutput::Field;
  static const zmoutput::Record<R> r{
      Field("DevPath", "Device Path", &R::DevPath),
      Field("Model", "Model", &R::Model),
      Field("Serial", "", &R::Serial),
      Field("NQN", "NQN/WWID", &R::NQN),
      Field("Nsid", "NSID", &R::Nsid),
      Field("Capacity", "Capacity", &R::Capacity, [](const R& d) { return SizeCell(d.Capacity); }),
      Field("Numa", "Numa Node", &R::Numa),
      Field("Address", "Address", &R::Address),
  };
  return r;
}

// Joins state, progress and status only when progress exists, so state A, progress 40% and status
// B give "A (40% B)"; a status alone is not shown.
std::string PDStateCell(const PhysicalDrive& pd) {
  if (pd.Progress.empty()) return pd.State;
  return pd.State + " (" + pd.Progress + " " + pd.Status + ")";
}

// Like PDStateCell, but a status without progress is still shown as "State (Status)".
std::string DGStateCell(const DriveGroup& dg) {
  if (!dg.Progress.empty()) return dg.State + " (" + dg.Progress + " " + dg.Status + ")";
  if (!dg.Status.empty()) return dg.State + " (" + dg.Status + ")";
  return dg.State;
}

// Capacity renders as SI size text, and the last entry renders the combined cell through
// PDStateCell with "State" as its second name.
const zmoutput::Record<PhysicalDrive>& PhysicalDriveRecord() {
  using R = PhysicalDrive;
  using zmoutput::Field;
  // The table shows the NUMA node before the state cell.
  static const zmoutput::Record<R> r{
      Field("PdId", "PD ID", &R::PdId),
      Field("DgId", "DG ID", &R::DgId),
      Field("Devpath", "Device Path", &R::Devpath),
      Field("Guid", "NQN/WWID", &R::Guid),
      Field("Model", "Model", &R::Model),
      Field("Serial", "", &R::Serial),
      Field("Capacity", "Capacity", &R::Capacity, [](const R& p) { return SizeCell(p.Capacity); }),
      Field("SlotId", "Slot ID", &R::SlotId),
      Field("State", "", &R::State),
      Field("Progress", "", &R::Progress),
      Field("Status", "", &R::Status),
      Field("Numa", "Numa Node", &R::Numa),
      Field("", "State", &R::State, [](const R& p) { return Cell::Text(PDStateCell(p)); }),
  };
  return r;
}

// Capacity, Free and Used render as SI size text; the State cell joins progress and status through
// DGStateCell.
const zmoutput::Record<DriveGroup>& DriveGroupRecord() {
  using R = DriveGroup;
  using zmoutput::Field;
  static const zmoutput::Record<R> r{
      Field("DgId", "DG ID", &R::DgId),
      Field("Mode", "Mode", &R::Mode),
      Field("VdNum", "VD Num", &R::VdNum),
      Field("Capacity", "Capacity", &R::Capacity, [](const R& g) { return SizeCell(g.Capacity); }),
      Field("Free", "Free", &R::Free, [](const R& g) { return SizeCell(g.Free); }),
      Field("Used", "Used", &R::Used, [](const R& g) { return SizeCell(g.Used); }),
      Field("State", "State", &R::State, [](const R& g) { return Cell::Text(DGStateCell(g)); }),
      Field("Progress", "", &R::Progress),
      Field("Status", "", &R::Status),
  };
  return r;
}

// Size renders as SI size text.
const zmoutput::Record<VirtualDrive>& VirtualDriveRecord() {
  using R = VirtualDrive;
  using zmoutput::Field;
  static const zmoutput::Record<R> r{
      Field("VdId", "VD ID", &R::VdId),
      Field("DgId", "DG ID", &R::DgId),
      Field("Size", "Size", &R::Size, [](const R& v) { return SizeCell(v.Size); }),
      Field("DevPath", "Device Path", &R::DevPath),
      Field("State", "State", &R::State),
      Field("Exported", "Exported", &R::Exported),
  };
  return r;
}

// The fields mirror EventInfo one to one, and each has an empty second name.
const zmoutput::Record<EventInfo>& EventInfoRecord() {
  using R = EventInfo;
  using zmoutput::Field;
  static const zmoutput::Record<R> r{
      Field("Id", "", &R::Id),
      Field("Epoch", "", &R::Epoch),
      Field("Severity", "", &R::Severity),
      Field("MessageVersion", "", &R::MessageVersion),
      Field("EventType", "", &R::EventType),
      Field("Message", "", &R::Message),
  };
  return r;
}

// Maps the numeric severities, in steps of 10, to names; any other value, including 0, gives
// UNKNOWN.
std::string SeverityText(int severity) {
  switch (severity) {
    case 10: return "INFO";
    case 20: return "WARNING";
    case 30: return "ERROR";
    case 40: return "CRITICAL";
    case 50: return "FATAL";
    default: return "UNKNOWN";
  }
}

// Looks up the decimal text of the event type and then of the message version, so type 12 version
// 1 uses keys "12" and "1"; a miss at either level gives nullptr. The pointer points into l10n, so
// the map must outlive its use.
const std::string* EventTemplate(const std::map<std::string, zmutils::ZemraEvent>& l10n, uint64_t event_type,
                                 uint64_t message_version) {
  auto e = l10n.find(std::to_string(event_type));
  if (e == l10n.end()) return nullptr;
  auto m = e->second.Messages.find(std::to_string(message_version));
  return m == e->second.Messages.end() ? nullptr : &m->second;
}

// Builds "[time][severity] " and appends the message: a typed event fills its template through
// keys, and type 0 uses the raw "detail" value.
std::string EventLine(std::string_view time_text, std::string_view severity, uint64_t event_type,
                      const std::string* tmpl, const zmutils::ValueLookup& keys) {
  std::string line;
  // The reserve covers the prefix plus 64 bytes of message; a longer message just makes the string
  // grow.
  line.reserve(time_text.size() + severity.size() + 64);
  line += '[';
  line += time_text;
  line += "][";
  line += severity;
  line += "] ";
  // A typed event without a template yields only the prefix; "detail" is not used in its place.
  if (event_type != 0) {
    if (tmpl) line += zmutils::ParseAndReplaceWith(*tmpl, keys);
  } else if (std::optional<std::string_view> d = keys("detail")) {
    line += *d;
  }
  return line;
}

// Makes the same line from a plain key map; nothing is cached, so each call formats the time and
// looks up the template again.
std::string ProcessMessage(const std::string& severity, uint64_t epoch, uint64_t event_type,
                           const std::map<std::string, std::string>& keys, uint64_t message_version,
                           const std::map<std::string, zmutils::ZemraEvent>& l10n) {
  return EventLine(zmoutput::LocalTimeText(static_cast<int64_t>(epoch)), severity, event_type,
                   event_type != 0 ? EventTemplate(l10n, event_type, message_version) : nullptr,
                   [&keys](std::string_view name) -> std::optional<std::string_view> {
                     // A std::string is built because the map's find takes a key of its own type.
                     auto it = keys.find(std::string(name));
                     if (it == keys.end()) return std::nullopt;
                     // The returned view points into keys, which outlives the EventLine call.
                     return it->second;
                   });
}

// Accepts only the exact shape, checks the ranges including leap days, and converts with timegm to
// UTC seconds; out is written only on success.
bool ParseUTCDateTime(const std::string& text, uint64_t* out) {
  // yyyy-MM-dd hh:mm:ss, every field with its exact number of digits.
  static const char kShape[] = "dddd-dd-dd dd:dd:dd";
  // sizeof counts the terminating null, so the required length is 19.
  if (text.size() != sizeof kShape - 1) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    // Each 'd' position needs a digit and every other position its exact separator; a one-digit
    // month makes the text one character short, so it fails on length first.
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  // stoi cannot throw here, since every slice was checked to be all digits.
  auto num = [&text](size_t pos, size_t len) { return std::stoi(text.substr(pos, len)); };
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Digits rule out negatives, so only the upper bounds and a zero day or month need checks.
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 59 || d < 1) return false;
  // A year divisible by 400 is leap, while one divisible by 100 but not 400 is not.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // February allows a 29th day only in leap years.
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, where mktime would apply the local zone.
  const time_t t = timegm(&tm);
  // Times before 1970 have no unsigned Unix time.
  if (t < 0) return false;
  *out = static_cast<uint64_t>(t);
  return true;
}

// ---- commands ----

std::unique_ptr<cli::Command> NewListNVMeDriveCmd() {
  auto c = cli::NewCommand("nvme_drive", {"nd"}, "List NVMe drives", "List NVMe drives",
                           "  # List all NVMe drives that can be created as PD.\n    zemractl list nvme_drive");
  // The options are held by a shared_ptr captured in both lambdas, so the flag pointers and
  // derived fields live as long as the command.
  auto o = std::make_shared<NVMeDriveListOptions>();
  o->numa = &c->AddInt32Flag("numa-node", "n", -1, "Filter by numa node");
  // Takes no positional argument.
  c->pre_run = [](cli::Command& cmd, const cli::Args& args) { return NoArgs(cmd, args); };
  c->run = [o](cli::Command& cmd, const cli::Args&) { return RunNVMe(cmd, *o); };
  return c;
}

std::unique_ptr<cli::Command> NewListPhysicalDriveCmd() {
  auto c = cli::NewCommand(
      "physical_drive", {"pd"}, "List physical drives", "List physical drives",
      "  # List all PDs on zemra\n     zemractl list physical_drive\n\n"
      "   # List PDs not belong to any DG\n     zemractl list physical_drive --free\n\n"
      "   # List PDs in DG0\n     zemractl list physical_drive --dg-id=0\n\n"
      "   # List locating PDs\n     zemractl list physical_drive --locating");
  auto o = std::make_shared<PhysicalDriveListOptions>();
  // The -1 default means no DG filter, matching the checks in PreRunPD and RunPD.
  o->dg = &c->AddInt32Flag("dg-id", "d", -1, "Filter result by drive group ID");
  o->numa = &c->AddInt32Flag("numa-node", "n", -1, "Filter by numa node");
  o->free = &c->AddBoolFlag("free", "f", false, "List unused PDs");
  o->locating = &c->AddBoolFlag("locating", "l", false, "List locating PDs");
  // pre_run fills o->all, which run then reads through the same shared options.
  c->pre_run = [o](cli::Command& cmd, const cli::Args& args) { return PreRunPD(cmd, args, o.get()); };
  c->run = [o](cli::Command& cmd, const cli::Args&) { return RunPD(cmd, *o); };
  return c;
}

std::unique_ptr<cli::Command> NewListDriveGroupCmd() {
  auto c = cli::NewCommand("drive_group", {"dg"}, "List drive groups", "List drive groups",
                           "  # List all DGs on zemra\n     zemractl list drive_group\n\n"
                           "  # List DG0\n     zemractl list drive_group --dg-id=0\n");
  auto o = std::make_shared<DriveGroupListOptions>();
  // A string slice, so that lists and ranges such as 0-2,5 can be parsed later in PreRunDG.
  o->dg = &c->AddStringSliceFlag("dg-id", "d", "Filter result by drive group ID");
  c->pre_run = [o](cli::Command& cmd, const cli::Args& args) { return PreRunDG(cmd, args, o.get()); };
  c->run = [o](cli::Command& cmd, const cli::Args&) { return RunDG(cmd, *o); };
  return c;
}

std::unique_ptr<cli::Command> NewListVirtualDriveCmd() {
  auto c = cli::NewCommand("virtual_drive", {"vd"}, "List virtual drives", "List virtual drives",
                           "  # List all VDs\n   zemractl list virtual_drive\n\n"
                           "  # List all VDs of DG0\n    zemractl list virtual_drive --dg-id=0\n\n"
                           "  # List VD0, 1, 2 and 5 of DG0\n    zemractl list virtual_drive --dg-id=0 --vd-id=0-2,5");
  auto o = std::make_shared<VirtualDriveListOptions>();
  o->dg = &c->AddStringSliceFlag("dg-id", "d", "List VDs of certain DG IDs");
  // VD ids are parsed in PreRunVD with the same range syntax as DG ids.
  o->vd = &c->AddStringSliceFlag("vd-id", "v", "List certain VD IDs");
  c->pre_run = [o](cli::Command& cmd, const cli::Args& args) { return PreRunVD(cmd, args, o.get()); };
  c->run = [o](cli::Command& cmd, const cli::Args&) { return RunVD(cmd, *o); };
  return c;
}

std::unique_ptr<cli::Command> NewListEventCmd() {
  auto c = cli::NewCommand(
      "event", {"ev"}, "List events", "List events",
      cli::Examples({{"List all events on zemra", "zemractl list event"},
                     {"List events with UTC datetime",
                      "zemractl list event --start-time=\"2023-11-01 00:00:00\" --end-time=\"2023-11-30 00:00:00\""},
                     {"List events of severity equal or greater than WARN", "zemractl list event -s WARN"}}));
  auto o = std::make_shared<EventListOptions>();
  // Matched without regard to case in PreRunEvent, which also accepts "warn".
  o->severity = &c->AddStringFlag("severity", "s", "", "Filter events by severity, severity levels: Fatal, Critical, Warning, Info");
  // Empty defaults make PreRunEvent fall back to a start one year back and an end at the current
  // time.
  o->start = &c->AddStringFlag("start-time", "", "", "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\"");
  o->end = &c->AddStringFlag("end-time", "", "", "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\"");
  // A non-empty path makes PreRunEvent redirect output before the listing is printed.
  o->output = &c->AddStringFlag("output", "o", "", "Output to a file");
  c->pre_run = [o](cli::Command& cmd, const cli::Args& args) { return PreRunEvent(cmd, args, o.get()); };
  c->run = [o](cli::Command& cmd, const cli::Args&) { return RunEvent(cmd, *o); };
  return c;
}

// Assembles the parent list command from five freshly built subcommands, each owning its own
// options.
std::unique_ptr<cli::Command> NewListCmd() {
  auto c = cli::NewCommand(
      "list", {"l", "ls"}, "List RAID component", "List RAID components.",
      "  # List all NVMe drives that can be created as PD.\n    zemractl list nvme_drive\n\n"
      "  # List all physical drives.\n    zemractl list physical_drive\n\n"
      "  # List all drive groups.\n    zemractl list drive_group\n\n"
      "  # List all virtual drives.\n    zemractl list virtual_drive\n\n"
      "  # List all event.\n    zemractl list event");
  c->persistent_pre_run = zmutils::CommonCheck;
  c->AddCommand(NewListNVMeDriveCmd());
  c->AddCommand(NewListPhysicalDriveCmd());
  c->AddCommand(NewListDriveGroupCmd());
  c->AddCommand(NewListVirtualDriveCmd());
  c->AddCommand(NewListEventCmd());
  return c;
}

}  // namespace zemractl::list
