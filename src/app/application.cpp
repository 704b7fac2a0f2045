#include "app/application.h"

#include <Poco/URI.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>

#include "access/guards.h"
#include "access/kept_tokens.h"
#include "access/tokens.h"
#include "accounts/route_docs.h"
#include "app/engine_wiring.h"
#include "app/schema.h"
#include "app/static_serving.h"
#include "cache/cache.h"
#include "cache/invalidation.h"
#include "cache/redis.h"
#include "core/record_locks.h"
#include "core/server_config.h"
#include "files/attachment_service.h"
#include "files/route_docs.h"
#include "i18n/i18n.h"
#include "imports/route_docs.h"
#include "links/route_docs.h"
#include "mail/queue.h"
#include "mail/route_docs.h"
#include "mail/services.h"
#include "open_api/route_docs.h"
#include "plugins/route_docs.h"
#include "plugins/routes.h"
#include "plugins/scripts.h"
#include "realtime/collaboration.h"
#include "realtime/engine.h"
#include "realtime/route_docs.h"
#include "sharing/form_shares.h"
#include "sharing/route_docs.h"
#include "store/database.h"
#include "store/lock_waits.h"
#include "store/schema.h"
#include "table_routes/route_docs.h"
#include "util/log.h"
#include "util/storage_full.h"
#include "util/temp_files.h"
#include "util/time.h"
#include "util/uuid.h"
#include "web/api_docs.h"
#include "web/context.h"
#include "web/envelope.h"
#include "web/error_bounds.h"
#include "web/errors.h"
#include "web/guards.h"
#include "web/route_guards.h"
#include "web/security.h"
#include "workflows/route_docs.h"
#include "workflows/services.h"

namespace quorvel::app {

namespace fs = std::filesystem;

namespace {

// The Retry-After of a write that waited its whole bound for records others were writing.
constexpr int kLockWaitRetryAfter = 2;
std::mutex g_mutex;
std::shared_ptr<Application> g_serving;

struct ExitHooks {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::function<void()>>> hooks;
};
ExitHooks& exit_hooks() {
    static ExitHooks h;
    return h;
}

void init_extensions(Application& a) {
    const Config& c = a.config;
    store::PoolOptions pool;
    pool.size = c.pool_size;
    pool.recycle = std::chrono::seconds(c.pool_recycle_seconds);
    pool.pre_ping = c.pool_pre_ping;
    pool.echo = c.sql_echo;
    auto db = std::make_shared<store::Database>(c.database_url, pool);
    // A PostgreSQL connection starts a server process of its own: the pool opens them ahead of
    // the requests (a SQLite connection opens in a moment).
    if (db->dialect() == store::Dialect::PostgreSQL) db->fill_pool();
    store::set_database(std::move(db));
    core::set_record_lock_wait(std::chrono::seconds(c.record_lock_wait_seconds));
    register_all_tables();

    if (c.cache_in_memory) cache::set_cache(cache::make_memory_cache(c.cache_default_timeout));
    else cache::set_cache(cache::make_redis_cache(c.redis_url, c.cache_default_timeout));

    // Every build replaces the process-wide Redis client; an unreachable server leaves it absent.
    auto client = std::make_shared<cache::RedisClient>(c.redis_url);
    try {
        client->command({"PING"});
        cache::set_redis_client(client);
        QV_INFO("[Extensions] Redis client initialized successfully");
    } catch (const std::exception& e) {
        cache::set_redis_client(nullptr);
        QV_ERROR(std::string("[Extensions] Redis connection failed: ") + e.what() +
                 ". Redis features will be unavailable.");
    }

    a.cors.origins = c.cors_origins;

    if (a.config.realtime_enabled) {
        QV_INFO("[Extensions] SocketIO async mode: threading");
        try {
            realtime::EngineSettings settings;
            settings.ping_interval_ms = c.socketio_ping_interval * 1000;
            settings.ping_timeout_ms = c.socketio_ping_timeout * 1000;
            settings.max_payload = static_cast<std::size_t>(c.socketio_max_payload);
            if (c.docker_env) settings.message_queue_url = c.socketio_message_queue;
            realtime::CollaborationService::set_redis_url(c.redis_url);
            realtime::set_socketio(std::make_shared<realtime::SocketIOServer>(settings));
            a.socketio_ready = true;
        } catch (const std::exception& e) {
            QV_ERROR(std::string("[Extensions] ⚠️ SocketIO initialization failed: ") + e.what());
            QV_ERROR("[Extensions]   Real-time collaboration will be disabled");
            a.config.realtime_enabled = false;
        }
    }
}

// Hands the parts of the serving configuration that lower layers read to them, and joins the
// sign-in guards to the frame's limiter and to the public-form check.
void publish_serving_settings(const Application& a) {
    const Config& c = a.config;
    core::set_server_config({c.secret_key, c.jwt_secret_key, c.captcha_fixed_answer,
                             c.realtime_enabled, c.tianditu_key, c.tianditu_api_base,
                             c.pdf_renderer, c.geo_data_dir, c.trusted_proxies,
                             c.open_api_token_expires, c.upload_folder,
                             program_folders().program_folder, c.signup_limit_per_address,
                             c.data_dir, c.form_submit_max_bytes, c.form_submit_limit_per_minute});
    web::set_trusted_proxies(c.trusted_proxies);
    web::set_ipv6_client_prefix(c.ipv6_client_prefix);
    web::set_caller_identity(access::token_subject);
    connect_table_engine();
    access::set_share_access_check(sharing::FormShareService::verify_share_access_to_table);
    access::set_share_link_search_check(sharing::FormShareService::verify_share_link_search);
}

// Set by the entry program when its start-up sequence (or `migrate`) seeds after the schema work.
std::atomic<bool> g_seed_after_schema_work{false};

// Seeding at build time: in the development configuration after creating the missing tables;
// in the others only once the templates' tables exist. When the entry program seeds after its
// schema work, the build seeds nothing, so revisions always run before the seeding.
void seed(Application& a) {
    if (a.config_name == "development") {
        try {
            store::create_all(store::session());
            std::cout << "数据库表创建成功" << std::endl;
            if (!g_seed_after_schema_work) {
                mail::init_default_email_templates();
                workflows::init_default_templates();
            }
        } catch (const std::exception& e) {
            std::cout << "创建数据库表失败：" << e.what() << std::endl;
        }
        store::end_session();
        return;
    }
    if (g_seed_after_schema_work) return;
    try {
        const auto tables = store::list_tables(store::session());
        const auto has = [&](const char* name) {
            return std::find(tables.begin(), tables.end(), name) != tables.end();
        };
        if (!has("email_templates") || !has("workflow_templates")) {
            store::end_session();
            return;
        }
    } catch (const std::exception&) {
        // An unreachable database is reported by the seeding below.
    }
    seed_default_templates();
}

// The tag under which a route group's routes appear in the API description.
std::string documentation_tag(const std::string& group) {
    static const std::map<std::string, std::string> tags = {
        {"auth_bp", "Auth"},
        {"auth_captcha_bp", "Auth Captcha"},
        {"bases_bp", "Bases"},
        {"tables_bp", "Tables"},
        {"fields_bp", "Fields"},
        {"link_fields_bp", "Fields"},
        {"records_bp", "Records"},
        {"views_bp", "Views"},
        {"dashboards_bp", "Dashboards"},
        {"dashboards_share_bp", "Dashboards Share"},
        {"attachments_bp", "Attachments"},
        {"import_export_bp", "Import/Export"},
        {"admin_bp", "Admin"},
        {"email_bp", "Email"},
        {"notifications_bp", "Notifications"},
        {"shares_bp", "Shares"},
        {"form_shares_bp", "Form Shares"},
        {"realtime_bp", "Realtime"},
        {"users_bp", "Users"},
        {"documents_bp", "Documents"},
        {"document_versions_bp", "Document Versions"},
        {"approvals_bp", "Approvals"},
        {"webhooks_bp", "Webhooks"},
        {"workflow_templates_bp", "Workflow Templates"},
        {"workflows_bp", "Workflows"},
        {"lookup_bp", "Lookup"},
        {"geo_bp", "Geo"},
        {"plugins_bp", "Plugins"},
        {"oauth_bp", "OAuth"},
        {"open_api_bp", "Open API"},
    };
    auto it = tags.find(group);
    return it == tags.end() ? "" : it->second;
}

// The documentation blocks of the route groups, attached once each group is mounted.
const std::map<std::string, void (*)(web::Router&, const std::string&)>& route_documentation() {
    static const std::map<std::string, void (*)(web::Router&, const std::string&)> docs = {
        {"auth_bp", accounts::document_auth_routes},
        {"auth_captcha_bp", accounts::document_auth_captcha_routes},
        {"users_bp", accounts::document_users_routes},
        {"bases_bp", table_routes::document_bases_routes},
        {"tables_bp", table_routes::document_tables_routes},
        {"fields_bp", table_routes::document_fields_routes},
        {"records_bp", table_routes::document_records_routes},
        {"views_bp", table_routes::document_views_routes},
        {"link_fields_bp", links::document_link_field_routes},
        {"lookup_bp", links::document_lookup_routes},
        {"plugins_bp", plugins::document_plugin_routes},
        {"dashboards_bp", sharing::document_dashboards_routes},
        {"dashboards_share_bp", sharing::document_dashboards_share_routes},
        {"shares_bp", sharing::document_shares_routes},
        {"form_shares_bp", sharing::document_form_shares_routes},
        {"attachments_bp", files::document_attachments_routes},
        {"documents_bp", files::document_documents_routes},
        {"document_versions_bp", files::document_document_versions_routes},
        {"geo_bp", files::document_geo_routes},
        {"import_export_bp", imports::document_import_export_routes},
        {"admin_bp", accounts::document_admin_routes},
        {"oauth_bp", accounts::document_oauth_routes},
        {"open_api_bp", open_api::document_open_api_routes},
        {"email_bp", mail::document_email_routes},
        {"notifications_bp", mail::document_notification_routes},
        {"realtime_bp", realtime::document_realtime_routes},
        {"approvals_bp", workflows::document_approval_routes},
        {"webhooks_bp", workflows::document_webhook_routes},
        {"workflow_templates_bp", workflows::document_workflow_template_routes},
        {"workflows_bp", workflows::document_workflow_routes},
    };
    return docs;
}

// Every route of a group appears in the API description under the group's tag, with the
// documentation block kept beside the group where it has one. A scratch router learns which
// methods and patterns each group registers.
void document_route_groups(web::Router& router) {
    for (const auto& group : route_groups()) {
        const std::string tag = documentation_tag(group.name);
        if (tag.empty()) continue;
        web::Router scratch;
        web::take_token_guard_note();  // a guard made elsewhere is none of the group's
        group.install(scratch, group.prefix);
        for (const auto& route : scratch.describe())
            for (const auto& method : route.methods) router.document(method, route.pattern, {{"tags", {tag}}});
        if (auto docs = route_documentation().find(group.name); docs != route_documentation().end())
            docs->second(router, group.prefix);
    }
}

}  // namespace

void seed_after_schema_work() {
    g_seed_after_schema_work = true;
}

void seed_default_templates() {
    try {
        mail::init_default_email_templates();
        workflows::init_default_templates();
    } catch (const std::exception& e) {
        std::cout << "初始化邮件模板失败：" << e.what() << std::endl;
    }
    store::end_session();
}

std::string resources_folder() {
    return (fs::path(program_folders().program_folder) / "resources").string();
}

std::shared_ptr<Application> serving_app() {
    std::lock_guard lock(g_mutex);
    return g_serving;
}

void register_exit_hook(std::string name, std::function<void()> hook) {
    auto& h = exit_hooks();
    std::lock_guard lock(h.mutex);
    h.hooks.emplace_back(std::move(name), std::move(hook));
}

void run_exit_hooks() {
    std::vector<std::pair<std::string, std::function<void()>>> hooks;
    {
        auto& h = exit_hooks();
        std::lock_guard lock(h.mutex);
        hooks.swap(h.hooks);
    }
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
        try {
            it->second();
        } catch (const std::exception& e) {
            QV_WARNING("[Exit] " + it->first + " failed: " + e.what());
        }
    }
}

web::Response health_check(web::Request&) {
    return web::json_response({{"status", "healthy"}, {"timestamp", util::iso_now_utc()}, {"service", "quorvel"}});
}

std::shared_ptr<Application> create_app(const std::string& config_name, bool enable_realtime, bool serving) {
    if (serving) {
        // What killed server processes left in the temporary folder goes before this one makes
        // anything there; this process's own folder goes when it stops in order.
        util::sweep_left_temp_folders();
        register_exit_hook("remove_temporary_files", [] { util::remove_process_temp_folder(); });
    }
    auto a = std::make_shared<Application>();
    a->config_name = config_name;
    a->config = load_config(config_name);
    init_config(a->config);
    a->debug = a->config.debug;
    a->config.realtime_enabled = enable_realtime;
    init_extensions(*a);
    if (serving) {
        workflows::init_workflow_execution_engine(a.get());
        register_exit_hook("stop_workflow_engine", [] { workflows::shutdown_workflow_execution_engine(); });
        publish_serving_settings(*a);
        // Copies of tables, fields, roles and sign-ins are kept only while other processes
        // can tell this one of their changes.
        cache::start_invalidation_channel(a->config.redis_url);
        register_exit_hook("stop_invalidation_channel", [] { cache::stop_invalidation_channel(); });
        files::AttachmentService::configure(a->config.upload_folder, program_folders().program_folder);
        std::lock_guard lock(g_mutex);
        g_serving = a;
    }
    if (a->config.realtime_enabled) {
        realtime::register_socketio_handlers(a.get());
        register_exit_hook("stop_socketio", [] { realtime::stop_socketio_handlers(); });
    }
    for (const auto& group : route_groups()) {
        // Each route takes the guard made with its handler (web/route_guards.h): none made
        // before, elsewhere, is any route's.
        web::take_token_guard_note();
        group.install(a->router, group.prefix);
    }
    document_route_groups(a->router);
    web::register_api_docs(a->router);
    web::init_swagger(a->router, fs::path(resources_folder()) / "swagger-ui");
    seed(*a);
    web::take_token_guard_note();
    a->router.get("/api/health", health_check);
    web::document_routes(a->router, "/api", "",
                         {{"GET", "/health", "health_check", "健康检查", false, "", "bare",
                           {{200, "服务状态"}}}});
    // The front end's catch-all route comes last, so every other route takes its paths first.
    if (!a->static_serving_installed) {
        try {
            if (configure_static_serving(*a)) a->static_serving_installed = true;
        } catch (const std::exception& e) {
            std::cout << "[Warning] Failed to configure static serving: " << e.what() << std::endl;
        }
    }
    return a;
}

void Application::init_services() {
    bool expected = false;
    if (!first_request_.compare_exchange_strong(expected, true)) return;
    // The queue's threads are joined at shutdown: tasks in hand finish, waiting ones are dropped.
    if (mail::init_email_queue(this))
        register_exit_hook("stop_email_queue", [] { mail::shutdown_email_queue(); });
    workflows::WebhookService::start_retry_scheduler(this);
    register_exit_hook("stop_retry_scheduler", [] { workflows::WebhookService::stop_retry_scheduler(); });
    workflows::start_scheduler(this);
    workflows::reschedule_all(this);
    register_exit_hook("stop_scheduler", [] { workflows::stop_scheduler(); });
    workflows::start_scanner(this);
    register_exit_hook("stop_scanner", [] { workflows::stop_scanner(); });
}

std::int64_t Application::route_body_max(std::string_view method, std::string_view target) const {
    std::string path;
    const std::string raw(target.substr(0, target.find('?')));
    try {
        Poco::URI::decode(raw, path);
    } catch (...) {
        path = raw;
    }
    // A long-polling post carries messages up to the real-time payload bound.
    if (path == "/socket.io" || path.rfind("/socket.io/", 0) == 0)
        return config.socketio_max_payload;
    const auto m = router.match(std::string(method), path);
    if (!m.handler) return config.small_body_max;
    if (m.body_max > 0) return m.body_max;
    return m.body == web::BodySize::Large ? config.max_content_length : config.small_body_max;
}

void Application::configure_server(web::ServerOptions& options) const {
    options.max_content_length = config.max_content_length;
    options.small_body_max =
        std::min({config.small_body_max, config.form_submit_max_bytes,
                  config.socketio_max_payload, config.max_content_length});
    options.route_body_max = [this](std::string_view method, std::string_view target) {
        return route_body_max(method, target);
    };
    options.body_rate_window = std::chrono::seconds(config.body_rate_window_seconds);
    options.max_spilled_per_client = config.spill_per_client_mb << 20;
    web::set_parse_memory_budget(config.json_parse_memory_mb << 20, std::chrono::seconds(5),
                                 options.retry_after_seconds);
    web::set_error_bounds(static_cast<std::size_t>(config.validation_max_item_errors),
                          static_cast<std::size_t>(config.error_reply_max_bytes));
    options.runs = plugins::is_plugin_run;
    options.max_running = config.plugin_run_workers;
    options.max_per_owner = config.write_workers_per_account;
    // A run that the limits of runs would refuse is refused before it waits for its turn. Only
    // signed-in callers hold places: a request without a valid token is refused by its route
    // anyway, and strangers must not crowd out the places of everyone else.
    constexpr std::string_view signed_in = "user:";
    options.run_admission.enter = [signed_in](const std::string& owner) {
        return !owner.starts_with(signed_in) ||
               plugins::PluginScriptService::take_place(owner.substr(signed_in.size()));
    };
    options.run_admission.leave = [signed_in](const std::string& owner) {
        if (owner.starts_with(signed_in))
            plugins::PluginScriptService::give_place(owner.substr(signed_in.size()));
    };
    // Writes take turns by account: a token whose signature holds names its user (whether it
    // was revoked since is the handler's business, which refuses it); else the client address,
    // from the forwarding headers of a trusted proxy only. A token an earlier request's handler
    // verified and kept names its user without its signature being checked again.
    options.owner_of = [](const std::string& peer, const web::Headers& headers) {
        web::Request request;
        request.peer_address = peer;
        request.headers = headers;
        if (!headers.value("Authorization").empty()) {
            if (auto subject = access::kept_token_subject(request, "access"))
                return "user:" + *subject;
            access::TokenCheck check = access::decode_request_token(request, "access");
            if (check.ok()) return "user:" + check.token->subject;
        }
        return "ip:" + web::client_key(request);
    };
}

web::Response Application::dispatch(web::Request& req) {
    auto m = router.match(req.method, req.path);
    if (m.handler) {
        // A route whose payload is small by nature refuses a larger body before anything reads it.
        if (m.body == web::BodySize::Small && req.content_length > req.max_content_length)
            throw web::body_too_large(req.max_content_length);
        req.params = std::move(m.params);
        return (*m.handler)(req);
    }
    if (!m.allowed.empty()) {
        if (req.method == "OPTIONS") {
            web::Response r = web::text_response("", 200, "text/html; charset=utf-8");
            std::vector<std::string> allow = m.allowed;
            if (std::find(allow.begin(), allow.end(), "GET") != allow.end()) allow.push_back("HEAD");
            allow.push_back("OPTIONS");
            std::sort(allow.begin(), allow.end());
            allow.erase(std::unique(allow.begin(), allow.end()), allow.end());
            std::string text;
            for (const auto& x : allow) text += (text.empty() ? "" : ", ") + x;
            r.set_header("Allow", text);
            return r;
        }
        throw web::HttpError(405, "405 Method Not Allowed");
    }
    throw web::HttpError(404, "404 Not Found");
}

web::Response Application::handle(web::Request& req) {
    // Socket.IO is taken before routing, and only while real-time is on.
    if (socketio_ready && config.realtime_enabled &&
        (req.path == "/socket.io" || req.path.rfind("/socket.io/", 0) == 0))
        if (auto io = realtime::socketio(); io && io->running()) return io->handle(req);
    web::RequestContext ctx;
    ctx.request = &req;
    ctx.debug = debug.load();
    web::ContextScope scope(ctx);
    web::Response resp;
    {
        // Request hooks: request id, language, first-request services.
        ctx.request_id = util::uuid4();
        i18n::RequestLanguageScope language(req.headers.value("Accept-Language"));
        ctx.language = i18n::current_language();
        util::reset_storage_full();
        store::reset_lock_wait_ran_out();
        try {
            init_services();
            resp = dispatch(req);
        } catch (...) {
            resp = web::handle_exception(std::current_exception(), req);
        }
        // A failure that met a full disk says so (the write was rolled back or removed); the
        // log names the file.
        if (resp.status >= 500 && !util::storage_full_file().empty())
            resp = web::error_response("storage_full", 507, std::string("insufficient_storage"),
                                       std::nullopt, ctx.request_id);
        util::reset_storage_full();
        // A write that waited its whole bound for records others were writing: busy, try again.
        if (resp.status >= 500 && store::lock_wait_ran_out()) {
            const int retry_after = kLockWaitRetryAfter;
            resp = web::error_response(
                i18n::translate("server_busy_try_again_later", nlohmann::json::array({retry_after})), 503,
                std::string("service_unavailable"), std::nullopt, ctx.request_id);
            resp.set_header("Retry-After", std::to_string(retry_after));
        }
        store::reset_lock_wait_ran_out();
        try {
            store::end_session();
        } catch (...) {
        }
    }
    web::add_security_headers(resp, req.path, ctx.debug, config.force_https);
    web::apply_cors(req, resp, cors);
    return resp;
}

}  // namespace quorvel::app
