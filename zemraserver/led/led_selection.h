// Which LED configuration files fit this machine: the manufacturer must be
// listed in led_conf/vendor.yaml; its vendor folder holds default.yaml and
// product files chosen by name or through a product folder's index.yaml,
// whose entries match identity attributes (WMI), the processor SKU word and
// the processor brand text.
//
// Results: 0 success; -1 a WMI step failed; -2 nothing found; -5 a YAML file
// cannot be read or parsed, or a regular expression is invalid; -22
// index.yaml is malformed or an identity attribute cannot be read; minus the
// Win32 error when a folder cannot be listed.
#pragma once

#include <memory>
#include <string>

namespace zemra {

class ZemraHandle;

// The vendor default file (`want_default`) or the product file of this
// machine under the LED configuration root; `path` is set only on success.
int find_led_config(std::shared_ptr<ZemraHandle> handle, std::string* path, bool want_default);
// The vendor folder name whose list in vendor.yaml holds `manufacturer`.
int check_led_vendor(const std::string& root, const std::string& manufacturer,
                     std::string* folder);
// The product file that the product folder's index.yaml picks.
int match_led_index(std::shared_ptr<ZemraHandle> handle, std::string* path,
                    const std::string& product_folder);
// One identity attribute ("sys_vendor", "product_name", "product_version",
// "bios_version" or a property of Win32_ComputerSystem); 0 or -1.
int get_sysinfo(std::string* value, const std::string& attr);
// "xcc", "mcc" or "none" from the SKU byte of 0000:ff:1e.3; always 0.
int get_cpu_sku(std::shared_ptr<ZemraHandle> handle, std::string* word);
// One complete WMI exchange: the value of `property` of the last object of
// `cls` in namespace `ns`; 0 or -1.
int wmi_query(const std::u16string& ns, const std::u16string& property, const std::string& cls,
              std::string* value);

}  // namespace zemra
