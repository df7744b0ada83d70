/*
 * corelamp - the board's eight LEDs as the character device "CORE LAMP".
 *
 * The LEDs hang on the eight pins of one GPIO port.  The first byte of a
 * write sets all of them at once, in mirrored bit order (byte bit i drives
 * pin 7 - i).  One holder at a time; every open drives the pins low first.
 */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/io.h>
#include <linux/uaccess.h>

#define CORELAMP_MAJOR	247
#define CORELAMP_NAME	"CORE LAMP"

#ifdef CORELAMP_STANDIN_PORT
/*
 * Kernels other than the board's have no such port: the registers live in
 * the module itself, where a debugger or the VM monitor can watch them.
 */
static u32 corelamp_port[3];
#define CORELAMP_GPIO_BASE	((void __iomem *)corelamp_port)
#else
/* The board kernel's static mapping of the GPIO block. */
#define CORELAMP_GPIO_BASE	((void __iomem *)0xF4500240)
#endif

#define CORELAMP_GPIO_CON	(CORELAMP_GPIO_BASE + 0x0)
#define CORELAMP_GPIO_DAT	(CORELAMP_GPIO_BASE + 0x4)
#define CORELAMP_GPIO_PUD	(CORELAMP_GPIO_BASE + 0x8)

#define CORELAMP_CON_OUTPUTS	0x11111111	/* function 1 on all 8 pins */
#define CORELAMP_PUD_DOWN	0x5555		/* field 01 on all 8 pins */

/* The busy flag: 1 while the node is open, claimed by one cmpxchg. */
static atomic_t corelamp_usage = ATOMIC_INIT(0);

static int corelamp_open(struct inode *minode, struct file *mfile)
{
	u32 val;

	if (atomic_cmpxchg(&corelamp_usage, 0, 1) != 0)
		return -EBUSY;

	/*
	 * Set the port up at every open, not once at load: whatever else
	 * touched the pins meanwhile, the holder starts from all pins low.
	 */
	__raw_writel(CORELAMP_CON_OUTPUTS, CORELAMP_GPIO_CON);

	val = __raw_readl(CORELAMP_GPIO_PUD);
	val = (val & 0xFFFF0000) | CORELAMP_PUD_DOWN;
	__raw_writel(val, CORELAMP_GPIO_PUD);

	val = __raw_readl(CORELAMP_GPIO_DAT);
	__raw_writel(val & ~0xFFu, CORELAMP_GPIO_DAT);

	return 0;
}

static int corelamp_release(struct inode *minode, struct file *mfile)
{
	atomic_set(&corelamp_usage, 0);
	return 0;
}

static ssize_t corelamp_write_byte(struct file *inode, const char __user *gdata,
				   size_t length, loff_t *off_what)
{
	unsigned char c, t = 0;
	int i;

	/* Fetch nothing beyond the length passed in. */
	if (length == 0)
		return 0;
	/* An unreadable buffer leaves the LEDs alone. */
	if (get_user(c, (const unsigned char __user *)gdata))
		return -EFAULT;

	/* The LEDs are wired in reverse: byte bit i lands on pin 7 - i. */
	for (i = 0; i < 8; i++)
		t = (t << 1) + ((c >> i) & 1);

	/* One store of the whole pattern, so racing writers never mix. */
	__raw_writel(t, CORELAMP_GPIO_DAT);

	return length;
}

static const struct file_operations corelamp_fops = {
	.owner		= THIS_MODULE,
	.write		= corelamp_write_byte,
	.open		= corelamp_open,
	.release	= corelamp_release,
};

static int __init corelamp_init(void)
{
	int result;

	result = register_chrdev(CORELAMP_MAJOR, CORELAMP_NAME, &corelamp_fops);
	if (result < 0) {
		printk(KERN_WARNING "Can't get any major\n");
		return result;
	}
	printk(KERN_INFO "Init Module, corelamp Major Number : %d\n",
	       CORELAMP_MAJOR);
	return 0;
}

static void __exit corelamp_exit(void)
{
	unregister_chrdev(CORELAMP_MAJOR, CORELAMP_NAME);
	printk(KERN_INFO "driver: %s DRIVER EXIT\n", CORELAMP_NAME);
}

module_init(corelamp_init);
module_exit(corelamp_exit);

MODULE_LICENSE("Dual BSD/GPL");
MODULE_DESCRIPTION("core lamp test program");
MODULE_AUTHOR("torvane");
