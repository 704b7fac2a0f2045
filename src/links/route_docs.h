// Documentation blocks of the link-field and lookup route groups, attached after they are mounted.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::links {

void document_link_field_routes(web::Router& router, const std::string& prefix);
void document_lookup_routes(web::Router& router, const std::string& prefix);

}  // namespace quorvel::links
