// The firmware's TPM event log, copied into a configuration table for the
// kernel. Failures only report.
#pragma once

void publish_tpm_event_log();
