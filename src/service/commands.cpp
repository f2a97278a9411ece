#include "console/form1.h"
