// Registration of every module of the simulated host: one line per module.
#include "hostsim/device.h"
#include "hostsim/driver.h"
#include "hostsim/gpu_sim.h"
#include "hostsim/opal_drive.h"
#include "hostsim/storage.h"

namespace hostsim {

void register_modules() {
  register_driver();
  register_driver_dma();
  register_storage();       // disks and NVMe controllers (disks.cc)
  register_volumes();       // volumes (volumes.cc)
  register_pci();           // PCI configuration space (pci.cc)
  register_nvme_binding();  // driver install and switch commands (nvme_binding.cc)
  register_opal();          // self-encrypting drives: security send / receive (opal_drive.cc)
  register_vd_disks();      // started virtual drives as disks (vd_disks.cc)
}

}  // namespace hostsim
