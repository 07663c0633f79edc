#include "lumpackage.h"
