// Compiled against the lore floor's include folder: the application floor lies above
// it, so this include must not resolve.
#include "app/api.h"
