"""Static catalogue served by the stand-in: serving policy, templates, brand."""

import json
import pathlib

# The serving policy is the program's own built-in text (bundle/policy.json), read as it stands.
_POLICY = json.loads(
    (pathlib.Path(__file__).resolve().parents[2] / "bundle" / "policy.json").read_text("utf-8"))

CONTENT_TYPES = dict(_POLICY["content_types"])

ALLOWED_HOSTS = list(_POLICY["allowed_hosts"])

_HOSTS = " ".join(ALLOWED_HOSTS)
# The headers of a served document besides its type and the sandbox; X-Robots-Tag is the
# document's own ("all" when it is indexable).
DOCUMENT_HEADERS = [tuple(pair) for pair in _POLICY["document_headers"]]
CSP = "; ".join(d.replace("{allowed_hosts}", _HOSTS) for d in _POLICY["content_security_policy"])

TEMPLATES = [
    {
        "slug": "report",
        "name": "Report",
        "title": "Quarterly report",
        "description": "A long-form report with an executive summary, numbered sections, "
                       "figures and a sources list.",
        "category": "Reports",
        "tags": ["analysis", "summary", "charts"],
        "accent": "#1f5f8b",
    },
    {
        "slug": "briefing",
        "name": "Briefing",
        "title": "One-page briefing note",
        "description": "A single page that states a decision, the options considered and "
                       "a recommendation.",
        "category": "Reports",
        "tags": ["memo", "decision"],
        "accent": "#6b4c9a",
    },
    {
        "slug": "invoice",
        "name": "Invoice",
        "title": "Invoice",
        "description": "A printable invoice with line items, taxes, totals and payment details.",
        "category": "Finance",
        "tags": ["billing", "print"],
        "accent": "#2e7d32",
    },
    {
        "slug": "slides",
        "name": "Slides",
        "title": "Slide deck",
        "description": "Full-screen slides navigated with the arrow keys; one idea per slide.",
        "category": "Presentations",
        "tags": ["deck", "keyboard"],
        "accent": "#c2571a",
    },
]


def template_brief(t):
    return (
        f"# {t['title']}\n\n"
        f"{t['description']}\n\n"
        "## How to write it\n\n"
        "- Keep everything in one folder with `index.html` at its root.\n"
        "- Link styles, scripts and images with relative paths (`assets/chart.png`).\n"
        "- Load external libraries only from the allowed CDNs.\n"
        "- Do not use forms, nested frames or network requests; the page is sandboxed.\n\n"
        "## Structure\n\n"
        f"1. A title block naming the {t['name'].lower()} and its date.\n"
        "2. The body, in short sections with descriptive headings.\n"
        "3. A closing section with sources or contact details.\n\n"
        "Use `theme.css` for colours and type, and `brand.css` for the workspace brand.\n"
    )


def template_theme(t):
    return (
        f"/* {t['name']} theme */\n"
        ":root {\n"
        f"  --accent: {t['accent']};\n"
        "  --ink: #1d1d1f;\n"
        "  --paper: #ffffff;\n"
        "  --muted: #6e6e73;\n"
        "  --font-body: Georgia, 'Times New Roman', serif;\n"
        "  --font-head: 'Helvetica Neue', Arial, sans-serif;\n"
        "}\n"
        "body { margin: 0 auto; max-width: 46rem; padding: 2rem; color: var(--ink);"
        " background: var(--paper); font-family: var(--font-body); line-height: 1.55; }\n"
        "h1, h2, h3 { font-family: var(--font-head); color: var(--accent); }\n"
        "table { border-collapse: collapse; width: 100%; }\n"
        "td, th { border-bottom: 1px solid #ddd; padding: .4rem .6rem; text-align: left; }\n"
    )


def template_exemplar(t):
    return (
        "<!doctype html>\n"
        "<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        f"<title>{t['title']} \u2014 exemplar</title>\n"
        f"<style>\n{template_theme(t)}</style>\n"
        "</head>\n<body>\n"
        f"<header><h1>{t['title']}</h1><p class=\"muted\">Exemplar of the "
        f"\u201c{t['name']}\u201d template</p></header>\n"
        "<main>\n<section><h2>Summary</h2><p>Replace this text with the point of the "
        "document in two or three sentences.</p></section>\n"
        "<section><h2>Details</h2><table><tr><th>Item</th><th>Value</th></tr>"
        "<tr><td>First</td><td>42</td></tr><tr><td>Second</td><td>17</td></tr></table>"
        "</section>\n</main>\n"
        "<footer><p>Made with folivane.</p></footer>\n"
        "</body>\n</html>\n"
    )


BRAND = {
    "id": "default",
    "name": "Default",
    "colors": {
        "primary": "#1f5f8b",
        "secondary": "#6b4c9a",
        "text": "#1d1d1f",
        "background": "#ffffff",
        "muted": "#6e6e73",
    },
    "fonts": {
        "heading": "'Helvetica Neue', Arial, sans-serif",
        "body": "Georgia, 'Times New Roman', serif",
        "mono": "'SFMono-Regular', Menlo, monospace",
    },
    "logo": None,
    "updated_at": "2024-05-01T09:00:00Z",
}

BRAND_CSS = (
    "/* Default brand */\n"
    ":root {\n"
    "  --brand-primary: #1f5f8b;\n"
    "  --brand-secondary: #6b4c9a;\n"
    "  --brand-text: #1d1d1f;\n"
    "  --brand-background: #ffffff;\n"
    "  --brand-muted: #6e6e73;\n"
    "  --brand-font-heading: 'Helvetica Neue', Arial, sans-serif;\n"
    "  --brand-font-body: Georgia, 'Times New Roman', serif;\n"
    "}\n"
    "a { color: var(--brand-primary); }\n"
)

GUIDELINES = (
    "# Publishing guidelines\n\n"
    "- Use relative asset paths.\n"
    "- Bundle assets; only allowlisted CDNs may load externally:\n"
    + "".join(f"  - {h}\n" for h in ALLOWED_HOSTS)
    + "- No forms, nested frames, or external network requests.\n"
    "- Put `index.html` at the root of the folder (or publish a single HTML file).\n"
)
