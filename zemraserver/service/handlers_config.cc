// Configuration requests: the LED settings (applied to the LED manager and
// stored) and the SED key store (stored scrambled by the configuration
// store). SED keys taken from a request never reach a log line or an
// answer: the describe lists drive GUIDs only.
#include <algorithm>
#include <string>
#include <vector>

#include "zemraserver/common/log.h"
#include "zemraserver/led/led_manager.h"
#include "zemraserver/raid/config_store.h"
#include "zemraserver/service/model_change.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {

namespace {

constexpr const char* kLedConfigMissingText = "LED config does not exist";
constexpr const char* kSedKeyMissingText = " not found in SED key map";
constexpr uint32_t kSedDeleteAll = 1;

grpc::Status unknown_config_type(int type) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND,
                      "Unknown config type: " + std::to_string(type));
}

// Ready without a loaded store cannot happen after a complete
// initialisation; answer as a service that is not activated.
grpc::Status no_store() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, kGateNotReadyText);
}

// The GUIDs of the key store in ascending order.
std::vector<std::string> sed_guids(const zmapi::ZemraConfig& cfg) {
  std::vector<std::string> out;
  for (const auto& [guid, keys] : cfg.sed_conf().key_map()) out.push_back(guid);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

void ZemraService::restore_led_config() {
  if (!led_ || !store_) return;
  if (store_->has_led_conf())
    led_->set_config(store_->led_conf());
  else
    led_->clear_config();
}

grpc::Status ZemraService::ConfigEdit(grpc::ServerContext*, const zmapi::ConfigEditRequest* request,
                                      zmapi::ConfigEditReply*) {
  return gated("ConfigEdit", [&]() -> grpc::Status {
    switch (request->type()) {
      case zmapi::CT_LED: {
        if (!store_) return no_store();
        // An absent member reads as an empty configuration.
        const zmapi::LedConfig& conf = request->led_conf();
        std::string message;
        if (!led_->check_config_edit(conf, &message)) {
          log()->warn("ConfigEdit: {}", message);
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, message);
        }
        ModelChange change(*this, "");
        // The LED manager follows the stored configuration back.
        change.undo([this] { restore_led_config(); });
        led_->set_config(conf);
        ZemraConfig::set_led_conf(*store_, conf);
        return change.commit();
      }
      case zmapi::CT_SED: {
        if (!store_) return no_store();
        // Every key is stored into a copy of the key store first, so that a
        // key the store refuses leaves the whole store as it was.
        zmapi::ZemraConfig staged;
        *staged.mutable_sed_conf() = store_->sed_conf();
        for (const auto& [guid, keys] : request->sed_conf().key_map()) {
          for (const auto& [range, key] : keys.range_key()) {
            if (ZemraConfig::set_sed_key(staged, guid, range, key) != 0)
              return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                  "The SED key of drive " + guid + " range " +
                                      std::to_string(range) + " cannot be stored");
          }
        }
        ModelChange change(*this, "");
        store_->mutable_sed_conf()->Swap(staged.mutable_sed_conf());
        return change.commit();
      }
      default:
        return unknown_config_type(request->type());
    }
  });
}

grpc::Status ZemraService::ConfigDescribe(grpc::ServerContext*,
                                          const zmapi::ConfigDescribeRequest* request,
                                          zmapi::ConfigDescribeReply* reply) {
  return gated("ConfigDescribe", [&]() -> grpc::Status {
    switch (request->type()) {
      case zmapi::CT_LED:
        if (!store_) return no_store();
        if (!led_->has_active_config())
          return grpc::Status(grpc::StatusCode::NOT_FOUND, kLedConfigMissingText);
        reply->mutable_led_conf()->CopyFrom(store_->led_conf());
        return grpc::Status::OK;
      case zmapi::CT_SED: {
        if (!store_) return no_store();
        std::vector<std::string> guids = sed_guids(*store_);
        if (guids.empty()) return grpc::Status::OK;
        zmapi::SedDescribeReply* out = reply->mutable_sed_reply();
        for (auto& guid : guids) out->add_guids(std::move(guid));
        return grpc::Status::OK;
      }
      default:
        return unknown_config_type(request->type());
    }
  });
}

grpc::Status ZemraService::ConfigDelete(grpc::ServerContext*,
                                        const zmapi::ConfigDeleteRequest* request,
                                        zmapi::ConfigDeleteReply*) {
  return gated("ConfigDelete", [&]() -> grpc::Status {
    switch (request->type()) {
      case zmapi::CT_LED:
      {
        if (!store_) return no_store();
        ModelChange change(*this, "");
        change.undo([this] { restore_led_config(); });
        led_->clear_config();
        store_->clear_led_conf();
        return change.commit();
      }
      case zmapi::CT_SED: {
        if (!store_) return no_store();
        const zmapi::SedDeleteRequest& req = request->sed_req();
        if (req.flags() == kSedDeleteAll) {
          ModelChange change(*this, "");
          store_->mutable_sed_conf()->mutable_key_map()->clear();
          return change.commit();
        }
        // The range-0 key of the drive is meant; the request's range is not
        // used.
        if (!ZemraConfig::has_sed_key(*store_, req.guid(), 0))
          return grpc::Status(grpc::StatusCode::NOT_FOUND, req.guid() + kSedKeyMissingText);
        ModelChange change(*this, "");
        ZemraConfig::erase_sed_key(*store_, req.guid(), 0);
        return change.commit();
      }
      default:
        return unknown_config_type(request->type());
    }
  });
}

}  // namespace zemra
