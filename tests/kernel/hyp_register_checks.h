// hyp_registers=clean [hdcr_hpmn=N]: entered in HYP mode, the hypervisor
// registers as the image's hypervisor stub leaves them (hyp_register_checks.cpp).
#pragma once

#include "tests/kernel/entry_state.h"

void check_hyp_registers(const entry_state& state);
