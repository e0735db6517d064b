// The checks of what the loader's clean recorder saw the image do (options
// clean_record=ADDRESS and the expectations in clean_checks.cpp).
#pragma once

void check_clean_record();
