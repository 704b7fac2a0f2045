// Generates a TypeScript client from an API description with openapi-typescript-codegen,
// compiles client_flow.ts against it with strict type checks, and runs it against a server:
//   node client_check.js <description.json> <work folder> <server URL> <captcha answer>
// Prints "ok" and exits 0 when every step passes; otherwise prints what failed and exits 1.
"use strict";
const fs = require("fs");
const path = require("path");
const { execFileSync } = require("child_process");
const codegen = require("openapi-typescript-codegen");

const [specArg, workArg, server, answer] = process.argv.slice(2);
const spec = path.resolve(specArg);
const work = path.resolve(workArg);

function fail(what, detail) {
  console.log(what + (detail ? ":\n" + detail : ""));
  process.exit(1);
}

(async () => {
  fs.mkdirSync(work, { recursive: true });
  // The generator writes only below the current folder.
  process.chdir(work);
  try {
    await codegen.generate({
      input: spec,
      output: "./generated",
      httpClient: "fetch",
      useOptions: true,
      useUnionTypes: true,
    });
  } catch (e) {
    fail("generation failed", String(e && e.stack ? e.stack : e));
  }
  fs.copyFileSync(path.join(__dirname, "client_flow.ts"), "client_flow.ts");
  fs.writeFileSync(
    "tsconfig.json",
    JSON.stringify({
      compilerOptions: {
        strict: true,
        noImplicitAny: true,
        noEmitOnError: true,
        target: "ES2020",
        module: "commonjs",
        lib: ["ES2020", "DOM"],
        types: [],
        outDir: "out",
      },
      files: ["client_flow.ts"],
    })
  );
  const tsc = path.join(__dirname, "node_modules", "typescript", "bin", "tsc");
  try {
    execFileSync(process.execPath, [tsc, "-p", "tsconfig.json"], { encoding: "utf8" });
  } catch (e) {
    fail("compilation failed", (e.stdout || "") + (e.stderr || ""));
  }
  let output;
  try {
    output = execFileSync(process.execPath, ["out/client_flow.js", server, answer], {
      encoding: "utf8",
    });
  } catch (e) {
    fail("the generated client failed", (e.stdout || "") + (e.stderr || ""));
  }
  if (output.trim() !== "ok") fail("the generated client failed", output);
  console.log("ok");
})();
