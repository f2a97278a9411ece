#include "platform/widgets/button.h"
