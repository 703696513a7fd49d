#include "model/amendment.h"

const char* amendment_name(Amendment::Kind kind) {
  switch (kind) {
    case Amendment::Kind::CORRECTION:
      return "correction";
    case Amendment::Kind::RECALL:
      return "recall";
    case Amendment::Kind::VOID:
      return "void";
  }
  return "correction";  // not reached: every kind is listed above
}
