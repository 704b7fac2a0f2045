// Documentation blocks of the import and export route group, attached after it is mounted.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::imports {

void document_import_export_routes(web::Router& router, const std::string& prefix);

}  // namespace quorvel::imports
