#include "platform/widgets/memo.h"
