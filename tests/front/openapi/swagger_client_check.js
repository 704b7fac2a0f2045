// A client built at run time from the served API description by swagger-client, which sends a
// token only to operations whose `security` names it and asks for what their `produces` lists:
//   node swagger_client_check.js <server URL> <captcha answer>
// Signed in, it uploads an attachment and downloads an export as a file; signed out, every
// account route that takes a token refuses it with a 401 that validates against the schema the
// description gives that reply. Prints "ok" and exits 0 when every step passes; otherwise prints
// what failed and exits 1.
"use strict";
const SwaggerClient = require("swagger-client");
const Ajv = require("ajv");

const [server, answer] = process.argv.slice(2);

function check(condition, what) {
  if (!condition) throw new Error("check failed: " + what);
}

// The bytes of a reply read as a file (a Blob), or as text where its type is a text's.
async function bytesOf(data) {
  return typeof data === "string" ? Buffer.from(data) : Buffer.from(await data.arrayBuffer());
}

(async () => {
  const client = await SwaggerClient({ url: server + "/apispec_1.json" });
  const spec = client.spec;
  check(spec.swagger === "2.0", "a Swagger 2.0 description");
  // The headers each request went out with.
  const sent = [];
  const requestInterceptor = (req) => {
    sent.push(req.headers);
    return req;
  };
  let token = null;
  const call = (operationId, parameters = {}) =>
    client.execute({
      operationId,
      parameters,
      requestInterceptor,
      securities: token ? { authorized: { Bearer: { value: "Bearer " + token } } } : {},
    });

  const email = `swagger-client-${Date.now()}@example.com`;
  const password = "Passw0rd";
  await call("get_captcha", { key: "register" });
  await call("register", { body: { email, password, name: "Client", captcha: answer } });
  await call("get_captcha", { key: "login" });
  const signIn = await call("login", { body: { email, password, captcha: answer } });
  token = signIn.body.data.tokens.access_token;
  const userId = signIn.body.data.user.id;

  const base = (await call("create_base", { body: { name: "Files" } })).body.data.id;
  const created = await call("create_table", { base_id: base, body: { name: "Rows" } });
  const table = created.body.data.id;

  // The upload goes out with the token, as its security says, and is the signed-in user's.
  const content = Buffer.from("uploaded by a generated client\n");
  const file = new File([content], "note.txt", { type: "text/plain" });
  const upload = await call("upload_attachment", { file, base_id: base });
  check(upload.status === 201, "upload status " + upload.status);
  check(/^Bearer /.test(sent[sent.length - 1].Authorization || ""), "the upload carries the token");
  const attachment = upload.body.data.attachment;
  check(attachment.uploaded_by === userId, "the user's upload: " + JSON.stringify(attachment));
  const download = await call("download_attachment", { attachment_id: attachment.id });
  check((await bytesOf(download.data)).equals(content), "the file read back");

  // The export comes as a file: asked for as the spreadsheet it is, read as bytes.
  const exported = await call("export_excel", { body: { table_id: table } });
  check(exported.status === 200, "export status " + exported.status);
  const accept = sent[sent.length - 1].accept || "";
  check(!accept.includes("application/json"), "the export is not asked for as JSON: " + accept);
  check(exported.data instanceof Blob, "the export is read as a file, not parsed");
  const bytes = await bytesOf(exported.data);
  check(bytes.subarray(0, 4).equals(Buffer.from("PK\x03\x04", "latin1")), "a spreadsheet");

  // Signed out, each account route that takes a token answers its described 401.
  token = null;
  const ajv = new Ajv({ strict: false, validateFormats: false, allErrors: true });
  let refused = 0;
  for (const [path, ops] of Object.entries(spec.paths)) {
    if (!path.startsWith("/auth/")) continue;
    for (const [method, op] of Object.entries(ops)) {
      if (!op.security || !op.responses["401"]) continue;
      const parameters = {};
      for (const p of op.parameters || []) {
        if (p.in === "body") parameters.body = {};
        else if (p.required) parameters[p.name] = p.type === "integer" ? 1 : "x";
      }
      let reply;
      try {
        reply = await call(op.operationId, parameters);
      } catch (e) {
        reply = e.response;
      }
      const where = `${method.toUpperCase()} ${path}`;
      check(reply && reply.status === 401, `${where} without a token: ${reply && reply.status}`);
      const schema = { ...op.responses["401"].schema, definitions: spec.definitions };
      const validate = ajv.compile(schema);
      check(
        validate(reply.body),
        `${where}: ${JSON.stringify(reply.body)} is not its described 401: ` +
          ajv.errorsText(validate.errors)
      );
      ++refused;
    }
  }
  check(refused >= 5, "account routes that take a token: " + refused);
  console.log("ok");
})().catch((e) => {
  const detail = e.response ? ` ${e.response.status} ${JSON.stringify(e.response.body)}` : "";
  console.log("error: " + (e && e.stack ? e.stack : e) + detail);
  process.exit(1);
});
