// The built-in event catalogue: every event type the service records, with
// its severity and message template. l10n/en-us.json ships this same text;
// event_catalogue_test.cc checks that the two agree.
#include "zemraserver/service/event_catalogue.h"

namespace zemra {

namespace {

// The catalogue is a JSON object with 75 entries, keyed by event name and sorted by key. Codes are
// grouped by the key's prefix: pd entries use 10000 to 10019, dg entries 20000 to 20030 plus 20035
// and 20036, vd entries 30000 to 30007, and ctlr entries 40001 to 40013. Each entry has a severity
// of info, warning, critical, error or fatal. Each also has message templates keyed by "0", whose
// ${name} placeholders are filled in from the event's fields. Some pd SMART entries also carry
// "once_event": true, and the two read-only dg entries carry a "description". ov.raid.legacy has
// code 0 and an empty template.
constexpr const char kBuiltinCatalogue[] = R"zcat({
  "ov.raid.ctlr.config_save_failed": {
    "code": 40013,
    "messages": {
      "0": "The configuration of Controller ${ctlr_id} could not be saved: error code ${error_code}."
    },
    "severity": "error"
  },
  "ov.raid.ctlr.temperature_over_gpu_max": {
    "code": 40001,
    "messages": {
      "0": "The current temperature ${curr_temp} degrees of Controller ${ctlr_id} has exceeded the GPU threshold ${threshold_temp} degrees."
    },
    "severity": "warning"
  },
  "ov.raid.ctlr.temperature_over_mem_max": {
    "code": 40002,
    "messages": {
      "0": "The current temperature ${curr_temp} degrees of Controller ${ctlr_id} has exceeded the GPU memory threshold ${threshold_temp} degrees."
    },
    "severity": "warning"
  },
  "ov.raid.ctlr.temperature_over_shutdown": {
    "code": 40004,
    "messages": {
      "0": "The current temperature ${curr_temp} degrees of Controller ${ctlr_id} has exceeded the threshold ${threshold_temp} degrees that will cause controller shutdown."
    },
    "severity": "critical"
  },
  "ov.raid.ctlr.temperature_over_slowdown": {
    "code": 40003,
    "messages": {
      "0": "The current temperature ${curr_temp} degrees of Controller ${ctlr_id} has exceeded the threshold ${threshold_temp} degrees that will cause controller slowdown."
    },
    "severity": "warning"
  },
  "ov.raid.ctlr.throttle_application_clock_setting": {
    "code": 40005,
    "messages": {
      "0": "The clocks of Controller ${ctlr_id} are throttled by the application clock setting."
    },
    "severity": "warning"
  },
  "ov.raid.ctlr.throttle_display_clock_setting": {
    "code": 40006,
    "messages": {
      "0": "The clocks of Controller ${ctlr_id} are throttled by the display clock setting."
    },
    "severity": "warning"
  },
  "ov.raid.ctlr.throttle_hw_power_brake_slowdown": {
    "code": 40007,
    "messages": {
      "0": "The clocks of Controller ${ctlr_id} are throttled by the hardware power brake slowdown."
    },
    "severity": "warning"
  },
  "ov.raid.ctlr.throttle_hw_slowdown": {
    "code": 40008,
    "messages": {
      "0": "The clocks of Controller ${ctlr_id} are throttled by the hardware slowdown."
    },
    "severity": "warning"
  },
  "ov.raid.ctlr.throttle_hw_thermal_slowdown": {
    "code": 40009,
    "messages": {
      "0": "The clocks of Controller ${ctlr_id} are throttled by the hardware thermal slowdown."
    },
    "severity": "warning"
  },
  "ov.raid.ctlr.throttle_sw_power_brake_slowdown": {
    "code": 40010,
    "messages": {
      "0": "The clocks of Controller ${ctlr_id} are throttled by the software power brake slowdown."
    },
    "severity": "warning"
  },
  "ov.raid.ctlr.throttle_sw_thermal_slowdown": {
    "code": 40011,
    "messages": {
      "0": "The clocks of Controller ${ctlr_id} are throttled by the software thermal slowdown."
    },
    "severity": "warning"
  },
  "ov.raid.ctlr.throttle_sync_boost": {
    "code": 40012,
    "messages": {
      "0": "The clocks of Controller ${ctlr_id} are throttled by the sync boost."
    },
    "severity": "warning"
  },
  "ov.raid.dg.1_2_x_cc_completed": {
    "code": 20030,
    "messages": {
      "0": "DG${dg_id} CC has completed."
    },
    "severity": "info"
  },
  "ov.raid.dg.1_2_x_cc_start": {
    "code": 20027,
    "messages": {
      "0": "DG${dg_id} CC has started."
    },
    "severity": "info"
  },
  "ov.raid.dg.1_2_x_inconsist_fixed": {
    "code": 20028,
    "messages": {
      "0": "DG${dg_id} inconsistency fixed at block ${dg_offset}"
    },
    "severity": "info"
  },
  "ov.raid.dg.1_2_x_inconsist_found": {
    "code": 20029,
    "messages": {
      "0": "DG${dg_id} inconsistency found at: DG block range: ${dg_offset}"
    },
    "severity": "critical"
  },
  "ov.raid.dg.cc_aborted_cx_migration": {
    "code": 20013,
    "messages": {
      "0": "Consistency Check for Drive Group ${dg_id} has been aborted due to the migration of the controller from ${cx_old} to ${cx_new}."
    },
    "severity": "info"
  },
  "ov.raid.dg.cc_aborted_dg_deletion": {
    "code": 20012,
    "messages": {
      "0": "Consistency Check for Drive Group ${dg_id} has been aborted due to the deletion of the Drive Group."
    },
    "severity": "info"
  },
  "ov.raid.dg.cc_aborted_dg_inactive": {
    "code": 20014,
    "messages": {
      "0": "Consistency Check for Drive Group ${dg_id} has been aborted due to the Drive Group's state transitioning to ${dg_st}."
    },
    "severity": "info"
  },
  "ov.raid.dg.cc_aborted_inconsist": {
    "code": 20022,
    "messages": {
      "0": "Consistency Check for Drive Group ${dg_id} has been aborted due to numerous inconsistencies found and fixed."
    },
    "severity": "critical"
  },
  "ov.raid.dg.cc_aborted_manually": {
    "code": 20011,
    "messages": {
      "0": "Consistency Check for Drive Group ${dg_id} has been manually aborted."
    },
    "severity": "info"
  },
  "ov.raid.dg.cc_aborted_stop_on_error": {
    "code": 20021,
    "messages": {
      "0": "Consistency Check for Drive Group ${dg_id} has been aborted due to the 'stop_on_error' policy."
    },
    "severity": "critical"
  },
  "ov.raid.dg.cc_completed_manual": {
    "code": 20015,
    "messages": {
      "0": "Manual Consistency Check for Drive Group ${dg_id} has completed."
    },
    "severity": "info"
  },
  "ov.raid.dg.cc_completed_scheduled": {
    "code": 20016,
    "messages": {
      "0": "Scheduled Consistency Check for Drive Group ${dg_id} has completed."
    },
    "severity": "info"
  },
  "ov.raid.dg.cc_inconsist_fixed": {
    "code": 20019,
    "messages": {
      "0": "Consistency Check for Drive Group ${dg_id} has fixed inconsistencies in block ranges ${dg_inters}."
    },
    "severity": "info"
  },
  "ov.raid.dg.cc_inconsist_found": {
    "code": 20020,
    "messages": {
      "0": "Consistency Check for Drive Group ${dg_id} has found inconsistencies in block ranges ${dg_inters}."
    },
    "severity": "critical"
  },
  "ov.raid.dg.cc_started_manual": {
    "code": 20017,
    "messages": {
      "0": "Manual Consistency Check for Drive Group ${dg_id} has started."
    },
    "severity": "info"
  },
  "ov.raid.dg.cc_started_scheduled": {
    "code": 20018,
    "messages": {
      "0": "Scheduled Consistency Check for Drive Group ${dg_id} has started."
    },
    "severity": "info"
  },
  "ov.raid.dg.created": {
    "code": 20009,
    "messages": {
      "0": "Drive Group ${dg_id} has been created."
    },
    "severity": "info"
  },
  "ov.raid.dg.deleted": {
    "code": 20010,
    "messages": {
      "0": "Drive Group ${dg_id} has been deleted."
    },
    "severity": "info"
  },
  "ov.raid.dg.jr_corrupted": {
    "code": 20026,
    "messages": {
      "0": "The journal of Drive Group ${dg_id} is corrupted."
    },
    "severity": "critical"
  },
  "ov.raid.dg.jr_done": {
    "code": 20024,
    "messages": {
      "0": "Journal replay of Drive Group ${dg_id} has completed with ${replaynr} entries replayed."
    },
    "severity": "info"
  },
  "ov.raid.dg.jr_started": {
    "code": 20023,
    "messages": {
      "0": "Journal replay of Drive Group ${dg_id} has started."
    },
    "severity": "info"
  },
  "ov.raid.dg.jr_waited": {
    "code": 20025,
    "messages": {
      "0": "Journal replay of Drive Group ${dg_id} is waiting for Physical Drives ${pd_ids}."
    },
    "severity": "critical"
  },
  "ov.raid.dg.set_readonly": {
    "code": 20035,
    "description": "The Drive Group was set read only because it can no longer keep its data consistent.",
    "messages": {
      "0": "Drive Group ${dg_id} has been set read only."
    },
    "severity": "info"
  },
  "ov.raid.dg.state_degraded": {
    "code": 20002,
    "messages": {
      "0": "Drive Group ${dg_id} state has transitioned from ${st_old} to degraded."
    },
    "severity": "critical"
  },
  "ov.raid.dg.state_failed": {
    "code": 20000,
    "messages": {
      "0": "Drive Group ${dg_id} state has transitioned from ${st_old} to failed."
    },
    "severity": "fatal"
  },
  "ov.raid.dg.state_init": {
    "code": 20007,
    "messages": {
      "0": "Drive Group ${dg_id} state has transitioned from ${st_old} to init."
    },
    "severity": "info"
  },
  "ov.raid.dg.state_offline": {
    "code": 20001,
    "messages": {
      "0": "Drive Group ${dg_id} state has transitioned from ${st_old} to offline."
    },
    "severity": "critical"
  },
  "ov.raid.dg.state_optimal": {
    "code": 20005,
    "messages": {
      "0": "Drive Group ${dg_id} state has transitioned from ${st_old} to optimal."
    },
    "severity": "info"
  },
  "ov.raid.dg.state_partially_degraded": {
    "code": 20004,
    "messages": {
      "0": "Drive Group ${dg_id} state has transitioned from ${st_old} to partially degraded."
    },
    "severity": "warning"
  },
  "ov.raid.dg.state_recovery": {
    "code": 20006,
    "messages": {
      "0": "Drive Group ${dg_id} state has transitioned from ${st_old} to recovery."
    },
    "severity": "info"
  },
  "ov.raid.dg.state_rescue": {
    "code": 20003,
    "messages": {
      "0": "Drive Group ${dg_id} state has transitioned from ${st_old} to rescue."
    },
    "severity": "warning"
  },
  "ov.raid.dg.state_resync": {
    "code": 20008,
    "messages": {
      "0": "Drive Group ${dg_id} state has transitioned from ${st_old} to resync."
    },
    "severity": "info"
  },
  "ov.raid.dg.unset_readonly": {
    "code": 20036,
    "description": "The Drive Group accepts writes again.",
    "messages": {
      "0": "Drive Group ${dg_id} is no longer read only."
    },
    "severity": "info"
  },
  "ov.raid.legacy": {
    "code": 0,
    "messages": {
      "0": ""
    },
    "severity": "info"
  },
  "ov.raid.pd.created": {
    "code": 10007,
    "messages": {
      "0": "Physical Drive ${pd_id} has been created."
    },
    "severity": "info"
  },
  "ov.raid.pd.deleted": {
    "code": 10008,
    "messages": {
      "0": "Physical Drive ${pd_id} has been deleted."
    },
    "severity": "info"
  },
  "ov.raid.pd.hot_plugged": {
    "code": 10009,
    "messages": {
      "0": "Physical Drive ${pd_id} has been hot plugged."
    },
    "severity": "info"
  },
  "ov.raid.pd.hot_removed": {
    "code": 10010,
    "messages": {
      "0": "Physical Drive ${pd_id} has been hot removed."
    },
    "severity": "warning"
  },
  "ov.raid.pd.smart_backup_device_failed": {
    "code": 10016,
    "messages": {
      "0": "The volatile memory backup device of Physical Drive ${pd_id} has failed. Critical Warning error code: ${error_code}."
    },
    "once_event": true,
    "severity": "critical"
  },
  "ov.raid.pd.smart_degraded": {
    "code": 10014,
    "messages": {
      "0": "The reliability of Physical Drive ${pd_id} has been degraded. Critical Warning error code: ${error_code}."
    },
    "once_event": true,
    "severity": "critical"
  },
  "ov.raid.pd.smart_falls_below_spare_threshold": {
    "code": 10013,
    "messages": {
      "0": "The available spare capacity ${avail_spare}% of Physical Drive ${pd_id} has fallen below the threshold ${spare_thresh}%. Critical Warning error code: ${error_code}."
    },
    "once_event": true,
    "severity": "critical"
  },
  "ov.raid.pd.smart_persistent_memory_region_read_only": {
    "code": 10017,
    "messages": {
      "0": "The persistent memory region of Physical Drive ${pd_id} has become read only or unreliable. Critical Warning error code: ${error_code}."
    },
    "once_event": true,
    "severity": "critical"
  },
  "ov.raid.pd.smart_read_only": {
    "code": 10015,
    "messages": {
      "0": "The media of Physical Drive ${pd_id} has been placed in read only mode. Critical Warning error code: ${error_code}."
    },
    "once_event": true,
    "severity": "critical"
  },
  "ov.raid.pd.smart_temperature_critical": {
    "code": 10012,
    "messages": {
      "0": "The temperature ${curr_temp} of Physical Drive ${pd_id} has exceeded the critical threshold ${threshold_temp}."
    },
    "severity": "critical"
  },
  "ov.raid.pd.smart_temperature_warning": {
    "code": 10011,
    "messages": {
      "0": "The temperature ${curr_temp} of Physical Drive ${pd_id} has exceeded the warning threshold ${threshold_temp}."
    },
    "severity": "warning"
  },
  "ov.raid.pd.smart_wearout_critical": {
    "code": 10019,
    "messages": {
      "0": "The wearout ${wearout}% of Physical Drive ${pd_id} has exceeded the critical threshold ${threshold_wearout}%."
    },
    "once_event": true,
    "severity": "critical"
  },
  "ov.raid.pd.smart_wearout_warning": {
    "code": 10018,
    "messages": {
      "0": "The wearout ${wearout}% of Physical Drive ${pd_id} has exceeded the warning threshold ${threshold_wearout}%."
    },
    "once_event": true,
    "severity": "warning"
  },
  "ov.raid.pd.state_failed": {
    "code": 10001,
    "messages": {
      "0": "Physical Drive ${pd_id} state has transitioned from ${st_old} to failed."
    },
    "severity": "critical"
  },
  "ov.raid.pd.state_missing": {
    "code": 10003,
    "messages": {
      "0": "Physical Drive ${pd_id} state has transitioned from ${st_old} to missing."
    },
    "severity": "critical"
  },
  "ov.raid.pd.state_offline": {
    "code": 10002,
    "messages": {
      "0": "Physical Drive ${pd_id} state has transitioned from ${st_old} to offline."
    },
    "severity": "warning"
  },
  "ov.raid.pd.state_online": {
    "code": 10004,
    "messages": {
      "0": "Physical Drive ${pd_id} state has transitioned from ${st_old} to online."
    },
    "severity": "info"
  },
  "ov.raid.pd.state_rebuild": {
    "code": 10005,
    "messages": {
      "0": "Physical Drive ${pd_id} state has transitioned from ${st_old} to rebuild."
    },
    "severity": "info"
  },
  "ov.raid.pd.state_unconfigured_bad": {
    "code": 10000,
    "messages": {
      "0": "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigure bad."
    },
    "severity": "warning"
  },
  "ov.raid.pd.state_unconfigured_good": {
    "code": 10006,
    "messages": {
      "0": "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigure good."
    },
    "severity": "info"
  },
  "ov.raid.vd.1_2_x_inconsist_fixed": {
    "code": 30006,
    "messages": {
      "0": "DG${dg_id} inconsistency fixed at block ${dg_offset}: VD${vd_id} block ${vd_offset}"
    },
    "severity": "info"
  },
  "ov.raid.vd.1_2_x_inconsist_found": {
    "code": 30007,
    "messages": {
      "0": "DG${dg_id} inconsistency found at block ${dg_offset}: VD${vd_id} block ${vd_offset}"
    },
    "severity": "critical"
  },
  "ov.raid.vd.created": {
    "code": 30002,
    "messages": {
      "0": "Virtual Drive ${vd_id} of Drive Group ${dg_id} has been created."
    },
    "severity": "info"
  },
  "ov.raid.vd.deleted": {
    "code": 30003,
    "messages": {
      "0": "Virtual Drive ${vd_id} of Drive Group ${dg_id} has been deleted."
    },
    "severity": "info"
  },
  "ov.raid.vd.inconsist_fixed": {
    "code": 30000,
    "messages": {
      "0": "Inconsistencies of Virtual Drive ${vd_id} of Drive Group ${dg_id} have been fixed at blocks ${vd_offsets}."
    },
    "severity": "info"
  },
  "ov.raid.vd.inconsist_found": {
    "code": 30001,
    "messages": {
      "0": "Inconsistencies of Virtual Drive ${vd_id} of Drive Group ${dg_id} have been found at blocks ${vd_offsets}."
    },
    "severity": "critical"
  },
  "ov.raid.vd.stripe_cache_created": {
    "code": 30005,
    "messages": {
      "0": "The stripe cache of Virtual Drive ${vd_id} of Drive Group ${dg_id} has been created."
    },
    "severity": "info"
  },
  "ov.raid.vd.stripe_cache_deleted": {
    "code": 30004,
    "messages": {
      "0": "The stripe cache of Virtual Drive ${vd_id} of Drive Group ${dg_id} has been deleted."
    },
    "severity": "info"
  }
}
)zcat";

}  // namespace

// The view refers to the static array itself, so it stays valid for the whole program and nothing
// is copied.
std::string_view builtin_event_catalogue() {
  // sizeof counts the array's terminating NUL, so one byte is subtracted. The text still ends with
  // the newline that follows the closing brace before the raw-string delimiter.
  return std::string_view(kBuiltinCatalogue, sizeof(kBuiltinCatalogue) - 1);
}

}  // namespace zemra
