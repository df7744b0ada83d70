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

    /** Written as it is: an array already made. */
    private record Raw(String json) {
        @Override
        public String toString() {
            return json;
        }
    }

    /** The objects as a JSON array, for a field. */
    static Object array(List<Json> items) {
        StringBuilder a = new StringBuilder("[");
        for (Json j : items)
            a.append(a.length() > 1 ? "," : "").append(j);
        return new Raw(a.append(']').toString());
    }

    private static String value(Object v) {
        if (v == null || v instanceof Number || v instanceof Boolean || v instanceof Json || v instanceof Raw)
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
