// A random seed for the kernel from the firmware's generator, its variable
// and an earlier table, published as a configuration table. Failures only
// warn.
#pragma once

void gather_random_seed();
