// Validates an OpenAPI description file with swagger-parser: prints "valid" and exits 0 when it
// passes with nothing printed as a warning; otherwise prints the errors and warnings, exits 1.
"use strict";
const SwaggerParser = require("@apidevtools/swagger-parser");

const warnings = [];
console.warn = (...args) => warnings.push(args.join(" "));
process.on("warning", (w) => warnings.push(String(w)));

(async () => {
  try {
    await SwaggerParser.validate(process.argv[2]);
  } catch (e) {
    console.log("error: " + e.message);
    for (const w of warnings) console.log("warning: " + w);
    process.exit(1);
  }
  if (warnings.length) {
    for (const w of warnings) console.log("warning: " + w);
    process.exit(1);
  }
  console.log("valid");
})();
