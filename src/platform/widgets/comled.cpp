#include "platform/widgets/comled.h"
