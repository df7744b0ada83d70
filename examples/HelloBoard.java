import com.torvane.boarddigit.BoardDigitActivity;
import com.torvane.charpanel.CharPanelActivity;
import com.torvane.corelamp.CoreLampActivity;
import com.torvane.togglebank.ToggleBankActivity;

/**
 * A first program for the virtual board: lights the LEDs of pins 4 to 7,
 * greets on the LCD, and shows the DIP switches on the digit display and
 * the LCD's second line whenever they change, until it is ended.
 */
public class HelloBoard {
    public static void main(String[] args) throws InterruptedException {
        int leds = new CoreLampActivity().LEDControl(0x0F);
        System.out.println("LEDControl(0x0F) = " + leds);
        CharPanelActivity lcd = new CharPanelActivity();
        BoardDigitActivity digits = new BoardDigitActivity();
        ToggleBankActivity switches = new ToggleBankActivity();
        switches.Open();
        for (int last = -1;; Thread.sleep(50)) {
            int bits = switches.GetValue();
            if (bits == last)
                continue;
            digits.SegmentControl(bits);
            lcd.CharPanelOut("Hello, board!   ", String.format("switches 0x%02X  ", bits));
            System.out.printf("GetValue = 0x%02X%n", bits);
            last = bits;
        }
    }
}
