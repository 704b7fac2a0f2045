// Refusals of workflow settings: every message through the create route and PUT W, in both
// languages, with its values filled in; nothing stored after a refusal; the edges that pass.
#include "store/schema.h"
#include "support/refusals.h"
#include "workflows/node_types.h"
#include "workflows/validation.h"
#include "workflows_fixture.h"

namespace quorvel::testing::workflow_tests {
namespace {

// Feeds faulty node lists and triggers to the routes and compares each refusal with the translated
// message it should carry. Small builders produce valid nodes and schedules, and each case spoils
// one of them in a chosen place. The case tables give a message key with its values, and the main
// test sends the cases in two languages and then checks that the stored workflow is unchanged.
// Further tests cover settings just inside the limits, the checks made on publishing, and the
// validators called directly.
class Validation : public WorkflowsTest {
  protected:
    // Sends the request with a chosen language, which decides the text of the answer. The
    // forwarded address is taken anew for each call, so the long run of requests does not carry
    // one fixed address.
    static HttpReply in(const std::string& lang, const User& who, const std::string& method,
                        const std::string& path, const json& body) {
        return server_->request(method, path, body.dump(),
                                {{"Authorization", "Bearer " + who.token},
                                 {"Content-Type", "application/json"},
                                 {"Accept-Language", lang},
                                 {"X-Forwarded-For", next_ip()}});
    }
};

// Keys in extra are merged over the config, so a case can add one bad setting to an otherwise
// valid loop.
json loop(json body, json extra = json::object()) {
    json config = {{"loop_body_nodes", body}};
    config.update(extra);
    return {{"node_type", "loop"}, {"config", config}};
}
// The plainest node that passes: it has no config and serves as filler where a loop body or a node
// list must not be empty.
json action() {
    return {{"node_type", "action"}};
}
// Starts from a config that passes and lets extra override it, so a refusal can be traced to the
// keys a case names.
json script(json extra) {
    json config = {{"language", "python"}, {"script_source", "print(1)"}};
    config.update(extra);
    return {{"node_type", "script"}, {"config", config}};
}
// The config is used exactly as given, with no defaults, so that a case can also pass something
// that is not an object.
json update(json config) {
    return {{"node_type", "update_record"}, {"config", config}};
}
json notify(json config) {
    return {{"node_type", "notify"}, {"config", config}};
}
// Starts from a complete daily schedule far in the future and applies a patch. A null in the patch
// removes the key and other values replace it: {"end_type", nullptr} leaves the other four keys,
// which is how the cases for missing settings are made. A stored null can therefore not be built
// this way.
json schedule(json patch) {
    json s = {{"start_date", "2099-03-01"},
              {"start_time", "08:30"},
              {"repeat_type", "daily"},
              {"end_type", "never"},
              {"timezone", "Asia/Tokyo"}};
    for (auto& [k, v] : patch.items()) {
        if (v.is_null())
            s.erase(k);
        else
            s[k] = v;
    }
    return {{"trigger_type", "specified_time"}, {"filter_config", {{"schedule", s}}}};
}

// One refusal: the settings to send and the message they must bring. A case fills either nodes or
// trigger and leaves the other null.
struct Case {
    std::string what;
    json nodes;    // a node list, or null
    json trigger;  // a trigger, or null
    // The key of the expected message, translated at the time of the comparison so that one case
    // serves both languages.
    std::string key;
    // Values for the message's placeholders: null for none, a single string for one, an array for
    // several, such as "go" and "zz".
    json args;
};

// Cases for the node list. Several leave out more than one thing, and so also fix the order of the
// checks: the fixed-recipient case has no subject either but must be refused for its recipients,
// and the empty branch label comes before its missing target.
std::vector<Case> node_cases() {
    // Four loops inside one another, one level more than the three that the passing test accepts.
    json nested = loop({loop({loop({loop({action()})})})});
    json five = json::array();
    for (int i = 0; i < 5; ++i) five.push_back(loop({action()}));
    json six = five;
    // The first of the five loops gets another one inside, so four plain loops and two nested ones
    // make six. This shows that inner loops count towards the total, while the depth of two is
    // within bounds.
    six[0] = loop({loop({action()})});
    // Made of letters only, so nothing but its length of 65 can be the reason for the refusal.
    const std::string long_name(65, 'v');
    // Both branches carry the same label and point to "a". The case adds a node with that id, so
    // the targets are in order and only the repeated label is left to refuse.
    const json two_ok = {{{"label", "ok"}, {"target_node_id", "a"}},
                         {{"label", "ok"}, {"target_node_id", "a"}}};
    // The number cases look at the JSON type as well as the range: 100.0 and 30.0 are refused
    // although they are whole, and so are true and the text "30". The limits are tried one step
    // outside, with 0 and 1001 iterations, a timeout of 0 and 301, and 50001 characters of source.
    return {
        {"six loops, one nested", six, nullptr, "single_workflow_most_loop_nodes", nullptr},
        {"four levels", {nested}, nullptr, "loop_nesting_depth_exceed_levels", nullptr},
        {"empty body",
         {loop(json::array())},
         nullptr,
         "loop_nodes_contain_non_empty_loop_body_nodes",
         nullptr},
        {"config not an object",
         {{{"node_type", "loop"}, {"config", "x"}}},
         nullptr,
         "loop_nodes_contain_non_empty_loop_body_nodes",
         nullptr},
        {"condition in body",
         {loop({{{"node_type", "condition"}}})},
         nullptr,
         "conditional_branch_nodes_not_supported_loop_bodies",
         nullptr},
        {"iterations 1001",
         {loop({action()}, {{"max_iterations", 1001}})},
         nullptr,
         "max_iterations_positive_integer_between",
         nullptr},
        {"iterations 0",
         {loop({action()}, {{"max_iterations", 0}})},
         nullptr,
         "max_iterations_positive_integer_between",
         nullptr},
        {"iterations 100.0",
         {loop({action()}, {{"max_iterations", 100.0}})},
         nullptr,
         "max_iterations_positive_integer_between",
         nullptr},
        {"iterations true",
         {loop({action()}, {{"max_iterations", true}})},
         nullptr,
         "max_iterations_positive_integer_between",
         nullptr},
        {"error handling",
         {loop({action()}, {{"error_handling", "retry"}})},
         nullptr,
         "error_handling_skip_terminate",
         nullptr},
        {"empty result",
         {loop({action()}, {{"empty_result_action", "stop"}})},
         nullptr,
         "empty_result_action_skip_error",
         nullptr},
        {"script config",
         {{{"node_type", "script"}, {"config", 5}}},
         nullptr,
         "script_node_configuration_object",
         nullptr},
        {"language", {script({{"language", "js"}})}, nullptr, "script_language_python", nullptr},
        {"blank source",
         {script({{"script_source", " \n "}})},
         nullptr,
         "script_content_empty",
         nullptr},
        {"long source",
         {script({{"script_source", std::string(50001, 'x')}})},
         nullptr,
         "script_content_exceed_characters",
         nullptr},
        {"long source in characters",
         {script({{"script_source",
                   [] {
                       // Built by appending, because the repeating string constructor takes a
                       // single char and "é" needs two bytes in UTF-8. The result has 50001
                       // characters in 100002 bytes, and the refusal must be the same as for 50001
                       // plain letters.
                       std::string s;
                       for (int i = 0; i < 50001; ++i) s += "é";
                       return s;
                   }()}})},
         nullptr,
         "script_content_exceed_characters",
         nullptr},
        {"timeout 301",
         {script({{"timeout", 301}})},
         nullptr,
         "timeout_positive_integer_between",
         nullptr},
        {"timeout 0",
         {script({{"timeout", 0}})},
         nullptr,
         "timeout_positive_integer_between",
         nullptr},
        {"timeout 30.0",
         {script({{"timeout", 30.0}})},
         nullptr,
         "timeout_positive_integer_between",
         nullptr},
        {"timeout text",
         {script({{"timeout", "30"}})},
         nullptr,
         "timeout_positive_integer_between",
         nullptr},
        {"variable 1x",
         {script({{"result_variable", "1x"}})},
         nullptr,
         "result_variable_name_alphanumeric_underscore_start_letter_unders",
         nullptr},
        {"variable 65",
         {script({{"result_variable", long_name}})},
         nullptr,
         "result_variable_name_alphanumeric_underscore_start_letter_unders",
         nullptr},
        {"branches object",
         {script({{"branches", {{"a", 1}}}})},
         nullptr,
         "branch_routing_configuration_array",
         nullptr},
        {"branch text",
         {script({{"branches", {"a"}}})},
         nullptr,
         "branch_configuration_items_objects",
         nullptr},
        {"branch label",
         {script({{"branches", {{{"label", ""}}}}})},
         nullptr,
         "branch_label_empty",
         nullptr},
        {"branch duplicate",
         {script({{"branches", two_ok}}), {{"id", "a"}}},
         nullptr,
         "branch_label_duplicate",
         "ok"},
        {"branch target missing",
         {script({{"branches", {{{"label", "go"}}}}})},
         nullptr,
         "branch_missing_target_node_id",
         "go"},
        {"branch target unknown",
         {script({{"branches", {{{"label", "go"}, {"target_node_id", "zz"}}}}})},
         nullptr,
         "branch_target_node_not_found",
         {"go", "zz"}},
        {"update config",
         {update("x")},
         nullptr,
         "update_record_node_configuration_object",
         nullptr},
        {"updates object",
         {update({{"updates", {{"a", 1}}}})},
         nullptr,
         "update_record_updates_array",
         nullptr},
        {"updates item",
         {update({{"updates", {1}}})},
         nullptr,
         "update_record_updates_item_object",
         nullptr},
        {"updates field null",
         {update({{"updates", {{{"field_id", nullptr}}}}})},
         nullptr,
         "update_record_updates_field_id_string",
         nullptr},
        {"related text",
         {update({{"related_updates", "x"}})},
         nullptr,
         "related_updates_array",
         nullptr},
        {"related item",
         {update({{"related_updates", {1}}})},
         nullptr,
         "related_updates_item_object",
         nullptr},
        {"related table",
         {update({{"related_updates", {{{"target_table_id", 5}}}}})},
         nullptr,
         "related_updates_target_table_id_string",
         nullptr},
        {"related link",
         {update({{"related_updates", {{{"link_field_id", 5}}}}})},
         nullptr,
         "related_updates_link_field_id_string",
         nullptr},
        {"related mappings",
         {update({{"related_updates", {{{"field_mappings", "x"}}}}})},
         nullptr,
         "related_updates_field_mappings_array",
         nullptr},
        {"related conditions",
         {update({{"related_updates", {{{"conditions", nullptr}}}}})},
         nullptr,
         "related_updates_conditions_array",
         nullptr},
        {"related trigger condition",
         {update({{"related_updates", {{{"trigger_condition", {{"a", 1}}}}}}})},
         nullptr,
         "related_updates_trigger_condition_array",
         nullptr},
        {"related trigger",
         {update({{"related_updates", {{{"trigger", "never"}}}}})},
         nullptr,
         "related_updates_trigger_invalid",
         nullptr},
        {"related conjunction",
         {update({{"related_updates", {{{"trigger_condition_conjunction", "xor"}}}}})},
         nullptr,
         "related_updates_conjunction_invalid",
         nullptr},
        {"notify config", {notify("x")}, nullptr, "notify_node_configuration_object", nullptr},
        {"notify no source",
         {notify({{"subject", "S"}})},
         nullptr,
         "notify_recipient_source_required",
         nullptr},
        {"notify bad source",
         {notify({{"recipient_sources", {"everyone"}}, {"subject", "S"}})},
         nullptr,
         "notify_recipient_source_invalid",
         "everyone"},
        {"notify fixed",
         {notify({{"recipient_sources", "fixed"}, {"recipient_user_ids", json::array()}})},
         nullptr,
         "notify_fixed_recipients_required",
         nullptr},
        {"notify field",
         {notify({{"recipient_sources", {"field"}}, {"subject", "S"}})},
         nullptr,
         "notify_field_recipients_required",
         nullptr},
        {"notify body",
         {notify({{"recipient_type", "trigger_user"}, {"subject", "S"}, {"body", 5}})},
         nullptr,
         "notify_content_string",
         "body"},
        {"notify subject",
         {notify({{"recipient_type", "trigger_user"}, {"subject", "  "}})},
         nullptr,
         "notify_title_required",
         nullptr},
    };
}

// Cases for the trigger, most of them one patch away from a valid schedule. An empty start time
// counts as missing, and seconds in it break the format, whose message carries both date and time.
// The end date 2099-02-28 is one day before the start of 2099-03-01. A start in 2020 is refused
// here together with no_repeat, under the key that names that mode.
std::vector<Case> schedule_cases() {
    return {
        {"no schedule",
         nullptr,
         {{"trigger_type", "specified_time"}, {"filter_config", json::object()}},
         "specified_time_trigger_schedule_configured",
         nullptr},
        {"schedule text",
         nullptr,
         {{"trigger_type", "specified_time"}, {"filter_config", {{"schedule", "daily"}}}},
         "timer_configuration_object",
         nullptr},
        {"no start date", nullptr, schedule({{"start_date", nullptr}}),
         "timer_config_missing_required", "start_date"},
        {"empty start time", nullptr, schedule({{"start_time", ""}}),
         "timer_config_missing_required", "start_time"},
        {"no end type", nullptr, schedule({{"end_type", nullptr}}), "timer_config_missing_required",
         "end_type"},
        {"repeat", nullptr, schedule({{"repeat_type", "hourly"}}), "repeat_type_invalid", "hourly"},
        {"custom 0", nullptr,
         schedule({{"repeat_type", "custom"}, {"custom_interval", 0}, {"custom_unit", "day"}}),
         "custom_interval_positive_integer", nullptr},
        {"custom 2.0", nullptr,
         schedule({{"repeat_type", "custom"}, {"custom_interval", 2.0}, {"custom_unit", "day"}}),
         "custom_interval_positive_integer", nullptr},
        {"custom unit", nullptr,
         schedule({{"repeat_type", "custom"}, {"custom_interval", 2}, {"custom_unit", "hour"}}),
         "custom_unit_one_day_week_month_year", nullptr},
        {"end type", nullptr, schedule({{"end_type", "later"}}), "end_type_invalid", "later"},
        {"zone", nullptr, schedule({{"timezone", "Mars/Olympus"}}), "timezone_invalid",
         "Mars/Olympus"},
        {"seconds",
         nullptr,
         schedule({{"start_time", "08:30:00"}}),
         "start_datetime_format_invalid",
         {"2099-03-01", "08:30:00"}},
        {"no such day",
         nullptr,
         schedule({{"start_date", "2099-02-30"}}),
         "start_datetime_format_invalid",
         {"2099-02-30", "08:30"}},
        {"end date missing", nullptr, schedule({{"end_type", "end_date"}}),
         "end_date_required_when_end_type_end_date", nullptr},
        {"end date form", nullptr, schedule({{"end_type", "end_date"}, {"end_date", "2099/03/02"}}),
         "end_date_format_invalid", "2099/03/02"},
        {"end before start", nullptr,
         schedule({{"end_type", "end_date"}, {"end_date", "2099-02-28"}}),
         "end_date_earlier_than_start_date", nullptr},
        {"once in the past", nullptr,
         schedule(
             {{"repeat_type", "no_repeat"}, {"start_date", "2020-01-01"}, {"timezone", "UTC"}}),
         "start_time_after_current_utc_time_no_repeat_mode", nullptr},
    };
}

// Runs the node cases through both routes and the schedule cases through the update route, once
// per language. All updates go to the same workflow, so a single one that was stored by mistake
// shows up in the comparison at the end.
TEST_F(Validation, EveryMessageThroughCreateAndUpdateInBothLanguages) {
    const User owner = make_user("vowner");
    const std::string base = create_base(owner);
    const std::string t = create_table(owner, base, "T");
    // The last argument keeps the workflow a draft, and its one action node gives the later
    // comparison some content.
    const std::string w =
        workflow(owner, base, t, {{"trigger_type", "manual"}}, json::array({action()}), false);
    // Taken before the first refusal; it is the state that must still be there after the last one.
    const json before = ok(owner, "GET", "/api/workflows/" + w)["data"];
    const std::string create = "/api/bases/" + base + "/workflows";
    for (const std::string lang : {"zh-CN", "en-US"}) {
        for (const auto& c : node_cases()) {
            SCOPED_TRACE(lang + ": " + c.what);
            // Translated first, because the create route puts this finished text into a second
            // message about the failed creation, while the update route returns it alone.
            const std::string message = i18n::translate_to(lang, c.key, c.args);
            expect_refusal(
                in(lang, owner, "POST", create,
                   {{"name", "N"}, {"table_id", t}, {"nodes_config", c.nodes}}),
                {400, i18n::translate_to(lang, "workflow_creation_failed", message), "", false});
            // The same nodes sent as an update must bring the bare message, this time with the
            // code "bad_request", where the create route is expected to give an empty one.
            expect_refusal(
                in(lang, owner, "PUT", "/api/workflows/" + w, {{"nodes_config", c.nodes}}),
                {400, message, "bad_request", false});
        }
        for (const auto& c : schedule_cases()) {
            SCOPED_TRACE(lang + ": " + c.what);
            // Only trigger_config is sent, so the refusal cannot come from the nodes.
            expect_refusal(
                in(lang, owner, "PUT", "/api/workflows/" + w, {{"trigger_config", c.trigger}}),
                {400, i18n::translate_to(lang, c.key, c.args), "bad_request", false});
        }
    }
    // Keys without catalogue text answer as themselves; filled texts carry their values.
    EXPECT_EQ(in("en-US", owner, "PUT", "/api/workflows/" + w,
                 {{"nodes_config", {update({{"updates", {{"a", 1}}}})}}})
                  .body_json()["message"],
              "update_record_updates_array");
    // The body is the number 5, so the message must name "body" as the part that is not a string.
    EXPECT_EQ(in("en-US", owner, "PUT", "/api/workflows/" + w,
                 {{"nodes_config",
                   {notify({{"recipient_type", "trigger_user"}, {"subject", "S"}, {"body", 5}})}}})
                  .body_json()["message"],
              i18n::translate_to("en-US", "notify_content_string", "body"));
    // Nothing of the refusals was stored: one workflow, its trigger and nodes as they were.
    EXPECT_EQ(store::select_rows(store::session(), "workflows", "base_id = ?", {base}).size(), 1u);
    // Compares the whole answer and not chosen fields, so a change to anything the route reports
    // about the workflow would be noticed.
    EXPECT_EQ(ok(owner, "GET", "/api/workflows/" + w)["data"], before);
}

// The counterpart to the refusals: values exactly at the limits are accepted, and a draft may hold
// a trigger that publishing then turns down.
TEST_F(Validation, EdgesThatPassAndPublishChecks) {
    const User owner = make_user("vpass");
    const std::string base = create_base(owner);
    const std::string t = create_table(owner, base, "T");
    // Two loops, and a third holding two more levels: five in all.
    const json five = {loop({action()}), loop({action()}),
                       loop({loop({loop({action()})})}, {{"max_iterations", 1000}})};
    // These sit on the accepted side of the limits: 50000 characters, a timeout of 300 and a
    // variable starting with an underscore. Null and empty text count as not given for the
    // optional settings. The language "js", refused for a script at the top level, passes inside a
    // loop body, because saving does not check the script there.
    const std::vector<std::pair<std::string, json>> passing = {
        {"five loops, three levels", five},
        {"script at the limits",
         {{{"id", "a"}},
          script({{"script_source", std::string(50000, 'x')},
                  {"timeout", 300},
                  {"result_variable", "_x"},
                  {"branches", {{{"label", "ok"}, {"target_node_id", "a"}}}}})}},
        {"script defaults",
         json::array({script({{"result_variable", nullptr}, {"branches", ""}})})},
        {"unchecked script in a loop body", json::array({loop({script({{"language", "js"}})})})},
        {"notify by the older source",
         json::array({notify({{"recipient_type", "trigger_user"}, {"subject", "S"}})})},
        {"update with empty lists",
         json::array({update({{"updates", nullptr}, {"related_updates", ""}})})},
    };
    for (const auto& [what, nodes] : passing) {
        SCOPED_TRACE(what);
        // Each list is saved as a new workflow, and 201 is the status expected for a creation.
        ok(owner, "POST", "/api/bases/" + base + "/workflows",
           {{"name", "P"}, {"table_id", t}, {"nodes_config", nodes}}, 201);
    }
    const std::string w =
        workflow(owner, base, t, {{"trigger_type", "manual"}}, json::array(), false);
    // The end date equals the start date of 2099-03-01 set by the helper. Only an earlier end is
    // refused, so a schedule of a single day passes.
    ok(owner, "PUT", "/api/workflows/" + w,
       {{"trigger_config", schedule({{"end_type", "end_date"}, {"end_date", "2099-03-01"}})}});

    // Publishing checks the schedule and the time field.
    const std::string text = text_field(owner, t, "Note");
    const std::string day = text_field(owner, t, "Due", "date");
    // A trigger that can be saved in a draft, with the message that publishing it must bring.
    struct Publish {
        json trigger;
        std::string key;
        json args;
    };
    // The time field is checked in steps: it must be named, then it must exist, then it must have
    // a fitting type. The last two messages carry a value, first the unknown id and then the type
    // found, here that of the text field.
    const std::vector<Publish> publishes = {
        {{{"trigger_type", "specified_time"}},
         "specified_time_trigger_schedule_configured",
         nullptr},
        {{{"trigger_type", "record_time_reached"}}, "select_time_field", nullptr},
        {{{"trigger_type", "record_time_reached"}, {"filter_config", {{"time_field_id", "nope"}}}},
         "time_field_not_found",
         "nope"},
        {{{"trigger_type", "record_time_reached"}, {"filter_config", {{"time_field_id", text}}}},
         "time_field_type_invalid",
         "single_line_text"},
    };
    for (const auto& p : publishes) {
        SCOPED_TRACE(p.trigger.dump());
        // Creating the draft has to succeed, which shows that these triggers are let through on
        // saving and stopped only on publishing.
        const std::string id = workflow(owner, base, t, p.trigger, json::array(), false);
        expect_refusal(call(owner, "POST", "/api/workflows/" + id + "/publish"),
                       {400, zh(p.key, p.args), "bad_request", false});
        // A refused publish must not leave the status half changed.
        EXPECT_EQ(ok(owner, "GET", "/api/workflows/" + id)["data"]["workflow"]["status"], "draft");
    }
    // A workflow whose table is gone from it cannot be published.
    const std::string tableless =
        workflow(owner, base, t, {{"trigger_type", "manual"}}, json::array(), false);
    // The table is cleared directly in the stored row, after a normal creation, so that publishing
    // meets a workflow without one.
    store::update_row(store::session(), "workflows", tableless, {{"table_id", nullptr}});
    expect_refusal(call(owner, "POST", "/api/workflows/" + tableless + "/publish"),
                   {400, zh("workflow_linked_data_table"), "bad_request", false});
    // Uses the same kind of trigger as the refused ones but with a real date field, so the
    // refusals above are shown to be about the field and not about the trigger type.
    const std::string timed = workflow(
        owner, base, t,
        {{"trigger_type", "record_time_reached"}, {"filter_config", {{"time_field_id", day}}}},
        json::array(), false);
    ok(owner, "POST", "/api/workflows/" + timed + "/publish");
}

// The checks on their own, where the routes cannot reach them.
TEST(ValidationUnits, NonObjectsAndTheReturnedStart) {
    // Returns the text of the validation error, or an empty string if the call passes, so a check
    // that lets bad input through fails the comparison. Only this one exception type is caught;
    // another kind would escape and fail the test.
    auto refused = [](auto fn) {
        try {
            fn();
        } catch (const workflows::WorkflowValidationError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // A bare number stands where the loop's config belongs. The key expected here differs from the
    // one the create route gives for a config that is not an object, so this branch needs a direct
    // call.
    EXPECT_EQ(refused([] { workflows::validate_loop_node(json(5), 1); }),
              "loop_node_configuration_object");
    EXPECT_EQ(refused([] { workflows::validate_notify_node(json("x")); }),
              "notify_node_configuration_object");
    // The validator also returns the start it worked out, converted from the schedule's own zone
    // to UTC, and that value is checked here.
    const auto checked = workflows::validate_schedule_config({{"start_date", "2030-07-01"},
                                                              {"start_time", "09:30"},
                                                              {"repeat_type", "daily"},
                                                              {"end_type", "never"},
                                                              {"timezone", "America/New_York"}});
    // 09:30 in New York in summer is 13:30 UTC.
    EXPECT_EQ(
        util::iso_utc(std::chrono::time_point_cast<std::chrono::microseconds>(checked.start_utc)),
        "2030-07-01T13:30:00");
}

// The node type table and the stored enumeration name the same types in the same order: a type
// added to one alone fails here (and would fail every save of a node of that type).
TEST_F(Validation, NodeTypeTableMatchesStoredEnumeration) {
    std::vector<std::string> names;
    // The names are collected in table order, because the comparison below is between two vectors
    // and fails on a different order as well as on a missing or extra name.
    for (const auto& t : workflows::node_type_specs()) names.emplace_back(t.name);
    EXPECT_EQ(names, store::table_def("workflow_nodes").column("node_type")->enum_labels);
}

}  // namespace
}  // namespace quorvel::testing::workflow_tests
