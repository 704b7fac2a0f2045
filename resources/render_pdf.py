"""Renders one HTML page to PDF for the server.

Usage: render_pdf.py INPUT.html OUTPUT.pdf

The server writes the page into a private folder and runs this program with a clean
environment and a time limit. Nothing named in the page is ever fetched: every URL
(links, images, style sheets, fonts) is refused, so a page can neither reach the
network nor read local files.

Exit status: 0 rendered; 2 wrong arguments; 3 the renderer module is not installed;
1 any other failure (the reason on standard error).
"""
import sys

EXIT_USAGE = 2
EXIT_NOT_INSTALLED = 3


def refuse_every_url(url, *args, **kwargs):
    raise ValueError("external resources are disabled")


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: render_pdf.py INPUT.html OUTPUT.pdf\n")
        return EXIT_USAGE
    try:
        import weasyprint
    except Exception as exc:  # the module or one of its libraries is missing
        sys.stderr.write("weasyprint unavailable: %s\n" % exc)
        return EXIT_NOT_INSTALLED
    with open(argv[1], "r", encoding="utf-8") as source:
        page = source.read()
    document = weasyprint.HTML(string=page, base_url=None, url_fetcher=refuse_every_url)
    document.write_pdf(argv[2])
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except SystemExit:
        raise
    except Exception as exc:
        sys.stderr.write("render failed: %s: %s\n" % (type(exc).__name__, exc))
        sys.exit(1)
