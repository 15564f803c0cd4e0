// Compiled against the lore floor's include folder: a lower floor's header resolves.
#include "config/paths.h"
#include "library/file_manager.h"
#include "lore/lore_manager.h"
