/*
 * Runs a console loop that reads lines, gathers them into an SQL statement and prints the result.
 * Dot commands are answered at once, while SQL waits until a line ends with ';'. A statement that
 * throws prints its error and the loop goes on. The loop ends with the input or a quit command,
 * and the store session is ended after it.
 */
#include "app/shell.h"

#include <unistd.h>

#include <iostream>
#include <string>

#include "store/database.h"
#include "store/schema.h"

namespace quorvel::app {

namespace {
void print_help(std::ostream& out) {
    out << "Commands:\n"
           "  .tables            list the database's tables\n"
           "  .schema TABLE      list a table's columns\n"
           "  .entities          list the declared entity tables\n"
           "  .help              this text\n"
           "  .quit              leave the console\n"
           "Any other input is run as one SQL statement (end it with ';'); rows print as JSON.\n";
}
}  // namespace

void run_shell(std::istream& in, std::ostream& out) {
    // Prompts appear only when the input is std::cin itself and a terminal, so piped input or a
    // string stream gives output without them.
    const bool interactive = ::isatty(STDIN_FILENO) && &in == &std::cin;
    auto& s = store::session();
    out << "Quorvel shell (" << (s.dialect() == store::Dialect::SQLite ? "SQLite" : "PostgreSQL")
        << "). Type .help for help." << std::endl;
    std::string statement, line;
    while (true) {
        if (interactive) out << (statement.empty() ? "quorvel> " : "    ...> ") << std::flush;
        if (!std::getline(in, line)) break;
        // A dot counts as a command only while no statement is pending, so a continuation line
        // such as ".5);" stays part of the SQL.
        if (statement.empty() && !line.empty() && line[0] == '.') {
            if (line == ".quit" || line == ".exit") break;
            if (line == ".help") print_help(out);
            else if (line == ".tables")
                for (const auto& t : store::list_tables(s)) out << t << "\n";
            else if (line == ".entities")
                for (const auto& t : store::registry().tables()) out << t.name << "\n";
            else if (line.rfind(".schema ", 0) == 0)
                for (const auto& c : store::list_columns(s, line.substr(8)))
                    out << c.name << " " << c.type << (c.nullable ? "" : " NOT NULL") << "\n";
            else out << "Unknown command; type .help\n";
            continue;
        }
        statement += line + "\n";
        // Only the last character that is not blank decides: "SELECT 1;  " runs, while "SELECT 1;
        // SELECT" waits for more lines.
        auto end = statement.find_last_not_of(" \t\r\n");
        if (end == std::string::npos || statement[end] != ';') continue;
        try {
            auto r = s.execute(statement);
            for (const auto& row : r.rows) {
                nlohmann::json obj = nlohmann::json::object();
                // The JSON object is keyed by column name and sorts its keys, so the printed order
                // can differ from the selected one.
                for (std::size_t i = 0; i < r.columns.size(); ++i) obj[r.columns[i]] = row.cells[i];
                // The replace handler puts a substitute character for invalid UTF-8, where the
                // default handler would throw.
                out << obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
            }
            if (r.columns.empty()) out << "OK (" << r.affected << " rows)\n";
        } catch (const std::exception& e) {
            out << "Error: " << e.what() << "\n";
        }
        // Cleared after a failure too, or the next input would be appended to the failed
        // statement.
        statement.clear();
    }
    store::end_session();
}

}  // namespace quorvel::app
