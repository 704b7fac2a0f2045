// A client that knows the server only through the client generated from its API description:
// it signs up and in, creates a base, a table, a field and a record, and reads the page back.
// It is compiled strictly against the generated types, so a reply typed `any` fails the build.
import {
    ApiError,
    AuthCaptchaService,
    AuthService,
    BasesService,
    FieldsService,
    OpenAPI,
    RecordsService,
    TablesService,
} from "./generated";

declare const process: { argv: string[]; exit(code: number): never };

// Compiles only when T is not `any`.
type IsAny<T> = 0 extends 1 & T ? true : false;
function typed<T>(value: T, _proof: IsAny<T> extends true ? never : true): T {
    return value;
}

function check(condition: boolean, what: string): void {
    if (!condition) throw new Error("check failed: " + what);
}

async function main(): Promise<void> {
    const [base, answer] = [process.argv[2], process.argv[3]];
    OpenAPI.BASE = base + "/api";
    const email = `client-${Date.now()}@example.com`;
    const password = "Passw0rd";

    const captcha = await AuthCaptchaService.getCaptcha({ key: "register" });
    check(typed(captcha.data, true).image.startsWith("data:image/"), "captcha picture");
    const signUp = await AuthService.register({
        body: { email, password, name: "Client", captcha: answer },
    });
    check(typed(signUp.data.user, true).email === email, "signed-up user");

    await AuthCaptchaService.getCaptcha({ key: "login" });
    const signIn = await AuthService.login({ body: { email, password, captcha: answer } });
    const tokens = typed(signIn.data.tokens, true);
    check(tokens.token_type === "Bearer" && tokens.access_token.length > 0, "tokens");
    OpenAPI.TOKEN = tokens.access_token;

    const me = await AuthService.getMe();
    check(typed(me.data, true).id === signIn.data.user.id, "the signed-in user");

    const created = await BasesService.createBase({ body: { name: "Client base" } });
    const baseId: string = typed(created.data, true).id;
    const table = await TablesService.createTable({ baseId, body: { name: "Tasks" } });
    const tableId: string = typed(table.data, true).id;
    check(table.data.base_id === baseId, "table in its base");
    const field = await FieldsService.createField({
        tableId,
        body: { name: "Title", type: "single_line_text" },
    });
    const fieldId: string = typed(field.data, true).id;
    check(field.data.type === "single_line_text", "field type");

    const record = await RecordsService.createRecord({
        tableId,
        body: { values: { [fieldId]: "first task" } },
    });
    check(typed(record.data, true).values[fieldId] === "first task", "created record");

    const page = await RecordsService.listRecords({ tableId, page: 1, perPage: 20 });
    const items = typed(page.data, true);
    const pagination = typed(page.meta.pagination, true);
    check(items.length === 1 && items[0].id === record.data.id, "the page holds the record");
    check(items[0].values[fieldId] === "first task", "the record's value read back");
    check(pagination.total === 1 && pagination.page === 1 && !pagination.has_next, "pagination");
    // @ts-expect-error a member the description does not have is a compile error
    void items[0].no_such_member;

    // A refusal reaches the client as an error carrying the envelope.
    OpenAPI.TOKEN = undefined;
    try {
        await RecordsService.listRecords({ tableId });
        check(false, "a request without a token is refused");
    } catch (e) {
        check(e instanceof ApiError && e.status === 401, "refusal status");
    }
    console.log("ok");
}

main().catch((e: unknown) => {
    console.log("error: " + (e instanceof ApiError ? `${e.status} ${JSON.stringify(e.body)}` : String(e)));
    process.exit(1);
});
