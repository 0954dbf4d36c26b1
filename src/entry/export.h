// Marks the few symbols that the shared module exports; everything else is hidden.
#pragma once

#define NETJAC_EXPORT __attribute__((visibility("default")))
