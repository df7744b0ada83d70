package fakeboard.page;

import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/** A small JSON object writer. */
final class Json {
    private final List<String> parts = new ArrayList<>();

    Json field(String name, Object v) {
        parts.add(quote(name) + ":" + value(v));
        return this;
    }

    private static String value(Object v) {
        if (v == null || v instanceof Number || v instanceof Boolean || v instanceof Json)
            return String.valueOf(v);
        return quote(v.toString());
    }

    static String quote(String s) {
        StringBuilder q = new StringBuilder("\"");
        for (char c : s.toCharArray()) {
            if (c == '"' || c == '\\')
                q.append('\\').append(c);
            else if (c < 0x20 || c == '<' || c == '>' || c == '&')
                q.append(String.format(Locale.ROOT, "\\u%04x", (int) c));
            else
                q.append(c);
        }
        return q.append('"').toString();
    }

    @Override
    public String toString() {
        return "{" + String.join(",", parts) + "}";
    }
}
