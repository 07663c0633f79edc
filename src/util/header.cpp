#include "lumhttp.h"
