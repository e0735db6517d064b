// "efi=disable_early_pci_dma": stop the firmware's PCI drivers outside bus 0
// (display controllers excepted) and clear bus mastering on PCI-to-PCI
// bridges before the final memory map. Reports its own failures.
#pragma once

void quiesce_pci_bridges();
