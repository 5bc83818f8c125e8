// This test program draws exhibits: the sanitizer set-up for pango and cairo.
#include "support/PangoSanitizerHooks.h"
