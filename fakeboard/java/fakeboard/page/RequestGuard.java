package fakeboard.page;

import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import org.eclipse.jetty.server.Request;

/**
 * Who may ask the page's server: only requests that name it as 127.0.0.1
 * or localhost (no other site's name resolved here gets in) and bring this
 * run's key (no other user of the machine gets in); an input only from the
 * page's own origin, and no reply to another site's page.
 */
final class RequestGuard {
    static final String KEY_HEADER = "X-Board-Key";
    private final String key;

    RequestGuard(String key) {
        this.key = key;
    }

    /** Why x is refused, or null when it may be replied to; the page brings its key in the query. */
    String refusal(Request x, boolean page) {
        String host = x.getHeader("Host");
        int port = x.getLocalPort();
        String origin = x.getHeader("Origin");
        String site = x.getHeader("Sec-Fetch-Site");
        String why = null;
        if (!("127.0.0.1:" + port).equals(host) && !("localhost:" + port).equals(host))
            why = "not this server's name";
        else if (!keyed(page ? parameter(x.getQueryString(), "key") : x.getHeader(KEY_HEADER)))
            why = "open the page at the address the board printed: it carries the page's key";
        else if (x.getMethod().equals("POST") ? !("http://" + host).equals(origin)
                : origin != null && !origin.equals("http://" + host))
            why = "only the board's own page may do this";
        else if (!page && site != null && !site.equals("same-origin") && !site.equals("none"))
            why = "only the board's own page may do this";
        return why;
    }

    /** The raw value of name in a query, or null. */
    static String parameter(String query, String name) {
        if (query != null)
            for (String kv : query.split("&"))
                if (kv.startsWith(name + "="))
                    return kv.substring(name.length() + 1);
        return null;
    }

    private boolean keyed(String given) {
        return given != null && MessageDigest.isEqual(given.getBytes(StandardCharsets.US_ASCII),
                key.getBytes(StandardCharsets.US_ASCII));
    }
}
