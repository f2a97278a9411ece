#include "platform/widgets/container.h"
